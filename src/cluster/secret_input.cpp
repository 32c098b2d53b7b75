#include "cluster/secret_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "base/system_error.h"

namespace korva::cluster {

namespace {

constexpr std::size_t kReadSize = 65536;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What a signal handler needs to give the terminal its echo back before the program ends. Set only
// while an EchoOff lives; one lives at a time.
volatile sig_atomic_t echoOffFd = -1;
termios echoOffSaved;

extern "C" void restoreEchoAndEnd(int signalNumber) {
  const int fd = echoOffFd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &echoOffSaved);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(signalNumber, &byDefault, nullptr);
  ::raise(signalNumber);
}

// Turns the terminal's echo off (keeping the echo of the line's end) for its lifetime. Does nothing
// when the descriptor is not a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    echoOffSaved = saved_;
    echoOffFd = fd;
    struct sigaction handler {};
    handler.sa_handler = restoreEchoAndEnd;
    sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &handler, &previous_[i]);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
    if (!active_) restoreSignals();
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    restoreSignals();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restoreSignals() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    echoOffFd = -1;
  }

  int fd_;
  termios saved_{};
  struct sigaction previous_[std::size(kEndingSignals)]{};
  bool active_ = false;
};

Error valueTooLong() {
  return errorf("value longer than {} bytes (a Kubernetes Secret holds at most 1 MiB)", kMaxValueBytes);
}

}  // namespace

Result<std::string> StreamValueSource::readLine() {
  std::string line;
  char c;
  while (in_.get(c)) {
    line += c;
    if (c == '\n') return line;
    if (line.size() > kMaxValueBytes) return fail(valueTooLong());
  }
  if (in_.bad()) return failf("read error");
  return line;
}

FdValueSource::FdValueSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

// Reads straight onto the end of the buffer, so no copy of a value is left elsewhere.
Result<std::size_t> FdValueSource::fill() {
  const std::size_t held = buffer_.size();
  buffer_.resize(held + kReadSize);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + held, kReadSize);
    if (n >= 0) {
      buffer_.resize(held + static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      buffer_.resize(held);
      return fail(pathError("read", name_, errno));
    }
  }
}

// Each byte is searched once: the search goes on where the previous one ended.
Result<std::string> FdValueSource::readLine() {
  EchoOff quiet(fd_);
  for (std::size_t searched = 0;;) {
    if (auto end = buffer_.find('\n', searched); end != std::string::npos) {
      if (end > kMaxValueBytes) return fail(valueTooLong());
      std::string line = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 1);
      return line;
    }
    searched = buffer_.size();
    if (searched > kMaxValueBytes) return fail(valueTooLong());
    if (ended_) return std::exchange(buffer_, {});
    auto n = fill();
    if (!n) return fail(n.error());
    if (*n == 0) ended_ = true;
  }
}

}  // namespace korva::cluster
