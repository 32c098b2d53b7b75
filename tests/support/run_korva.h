// Running the built korva binary the way e2e tests need it: a private environment (its own HOME,
// a minimal PATH, only the variables a test passes), captured output and a deadline.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace korva::testing {

struct KorvaInvocation {
  std::vector<std::string> args;
  // The whole environment, besides HOME (default: a fresh temporary directory) and PATH
  // (default: /usr/bin:/bin), which the map may set.
  std::map<std::string, std::string> env;
  std::string input;  // standard input
  std::string dir;    // working directory; "" keeps the test's
};

struct KorvaRun {
  int exitStatus = -1;  // 128 + signal when a signal ended it; -1 when it had to be killed
  std::string out;
  std::string err;
};

// The built binary and the build directory of the other programs (tools/).
std::string korvaBinary();
std::string toolPath(const std::string& name);

// Runs korva to the end; one that runs past the deadline is killed and fails the test.
KorvaRun runKorva(const KorvaInvocation& invocation,
                  std::chrono::seconds deadline = std::chrono::seconds(30));
KorvaRun runKorva(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  std::string input = "");

// korva running in the background (the daemons); killed when the object goes.
class KorvaProcess {
 public:
  explicit KorvaProcess(const KorvaInvocation& invocation);
  ChildProcess& process() { return process_; }
  ChildProcess* operator->() { return &process_; }
  const std::string& home() const { return home_.path(); }

 private:
  TempDir home_;
  ChildProcess process_;
};

}  // namespace korva::testing
