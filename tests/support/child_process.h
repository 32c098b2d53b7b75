// A program run by a test in the background with a private environment: its output can be read
// while it runs, it can be sent signals, and it is killed with all its children when the object goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korva::testing {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" entries
  std::string input;              // written to its standard input, which is then closed
  std::string dir;                // working directory; "" keeps the test's
  bool outputUnread = false;      // standard output is a pipe whose reading end is already closed
};

class ChildProcess {
 public:
  // Starts the program; a failure to start fails the test and leaves nothing running.
  explicit ChildProcess(const ChildSpec& spec);
  // Kills the child's process group if anything in it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int signalNumber) const;

  // Everything written so far.
  std::string out() const;
  std::string err() const;
  // True once standard output (or error) contains the text; false at the deadline.
  bool waitForOut(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForErr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The exit status (128 + the signal when a signal ended it), once it has exited and its output
  // has been read; nullopt at the deadline, leaving it running.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  void pumpOutput(int inFd, int outFd, int errFd);
  bool waitForText(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> stopPump_{false};
  std::thread pump_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_;          // guarded by mu_
  std::string err_;          // guarded by mu_
  bool outputDone_ = false;  // guarded by mu_
};

}  // namespace korva::testing
