// A `kubectl` stand-in that records, for every call, its exact arguments and the bytes of its standard
// input, then answers as the test scripted it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace korva::testing {

class RecordingKubectl {
 public:
  struct Call {
    std::vector<std::string> args;
    std::string input;
  };

  RecordingKubectl();

  // The directory holding the script: put it in front of PATH.
  const std::string& binDir() const { return binDir_; }
  // "<binDir>:/usr/bin:/bin"
  std::string path() const;

  // What every call prints on standard output.
  void replyWith(std::string_view out) const;
  // Every call prints the text on standard error and exits with status 1.
  void failWith(std::string_view err) const;
  // Every call ends by running this shell script instead, with kubectl's arguments and standard input.
  void runInstead(std::string_view script) const;

  std::vector<Call> calls() const;

 private:
  TempDir dir_;
  std::string binDir_;
};

}  // namespace korva::testing
