#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/environment.h"
#include "base/open_file_limit.h"
#include "base/strings.h"
#include "base/system_error.h"

extern char** environ;

namespace korva::process {

namespace {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  FileDescriptor read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failf("pipe: {}", errnoText(errno));
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

Result<FileDescriptor> openDevNull(int flags) {
  FileDescriptor fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd.open()) return fail(pathError("open", "/dev/null", errno));
  return fd;
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Go's exec.LookPath for a bare program name: the first executable file named so in a PATH directory.
Result<std::string> lookPath(const std::string& name) {
  const std::string path = SystemEnvironment().get("PATH");
  if (!path.empty()) {
    for (std::string_view dir : split(path, ":")) {
      const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return failf("exec: {}: executable file not found in $PATH", goQuote(name));
}

bool isSecretVariable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::ranges::find(kSecretVariables, name) != std::end(kSecretVariables);
}

// The program's environment, without korva's secrets unless the child needs them, with the extra entries
// added, each replacing an entry of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra, bool passSecrets) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry)
    if (passSecrets || !isSecretVariable(*entry)) entries.emplace_back(*entry);
  for (const std::string& added : extra) {
    const std::string_view name = std::string_view(added).substr(0, added.find('='));
    std::erase_if(entries, [&](const std::string& e) {
      return e.size() > name.size() && e[name.size()] == '=' && e.starts_with(name);
    });
    entries.push_back(added);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Everything the child does between vfork and exec, prepared beforehand: until it calls exec the child
// shares the program's memory (and its other threads keep running), so it only makes system calls.
struct ChildPlan {
  std::vector<std::pair<int, int>> dups;  // (descriptor, target) in this order
  const char* dir = nullptr;              // working directory, or none
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool restoreLimit = false;
  rlimit openFileLimit{};
  int reportFd = -1;  // close-on-exec pipe: a failed step writes (step, errno) into it
};

enum ChildStep : int { kChdir = 1, kExec = 2 };

[[noreturn]] void runChild(const ChildPlan& plan) {
  const auto failed = [&](int step) {
    const int report[2] = {step, errno};
    (void)!::write(plan.reportFd, report, sizeof report);
    ::_exit(127);
  };
  // Default dispositions: the program may handle or ignore signals (daemons ignore SIGPIPE).
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  for (auto [from, to] : plan.dups) {
    if (from == to)
      ::fcntl(to, F_SETFD, 0);
    else
      ::dup2(from, to);
  }
  if (plan.dir && ::chdir(plan.dir) != 0) failed(kChdir);
  // Only 0-2 go along: descriptors of pooled connections or of other threads' children would otherwise
  // stay open in every program started, keeping connections and pipes alive behind the program's back.
  if (plan.reportFd > 3) ::close_range(3, static_cast<unsigned>(plan.reportFd) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.reportFd) + 1, ~0U, 0);
  if (plan.restoreLimit) ::setrlimit(RLIMIT_NOFILE, &plan.openFileLimit);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  failed(kExec);
}

// Starts the child with every signal blocked in this thread, so that no handler of the program runs in
// the child before its dispositions are reset. Returns the child, or -1 with errno set.
pid_t startChild(const ChildPlan& plan) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return pid;
}

// Blocks SIGPIPE in this thread while feeding the child, so a child that exits without reading its input
// gives EPIPE instead of killing the program; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeBlock() {
    if (raised_) {
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  void noteRaised() { raised_ = true; }

 private:
  sigset_t pipe_, saved_;
  bool raised_ = false;
};

// Feeds input to the child and collects its captured output until every pipe is closed.
Status feedAndCollect(FileDescriptor& input, std::string_view bytes, FileDescriptor& out,
                      std::string& outText, FileDescriptor& err, std::string& errText) {
  SigpipeBlock sigpipe;
  if (input.open()) {
    if (bytes.empty())
      input.reset();
    else
      ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
  }
  char buffer[65536];
  while (input.open() || out.open() || err.open()) {
    pollfd fds[3] = {{input.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return failf("poll: {}", errnoText(errno));
    }
    if (fds[0].revents) {
      const ssize_t n = ::write(input.get(), bytes.data(), bytes.size());
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        if (bytes.empty()) input.reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (EPIPE) or the pipe broke: what is left cannot be delivered.
        if (errno == EPIPE) sigpipe.noteRaised();
        input.reset();
      }
    }
    for (auto [index, fd, text] : {std::tuple{1, &out, &outText}, std::tuple{2, &err, &errText}}) {
      if (!fds[index].revents) continue;
      const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      if (n > 0)
        text->append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        fd->reset();
    }
  }
  return {};
}

std::string signalName(int signal) {
  std::string name = sigabbrev_np(signal) ? strsignal(signal) : fmt::format("signal {}", signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

Status Outcome::check() const {
  if (signal != 0) return failf("signal: {}", signalName(signal));
  if (exitCode != 0) return failf("exit status {}", exitCode);
  return {};
}

Result<Outcome> execute(const Command& command) {
  if (command.argv.empty()) return failf("exec: no command");
  std::string program = command.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found) return fail(found.error());
    program = *found;
  }

  ChildPlan plan;
  FileDescriptor inputWrite, outRead, errRead;
  // The child's ends of its pipes and /dev/null, closed here once the child holds them.
  std::vector<FileDescriptor> childEnds;
  const auto attach = [&](FileDescriptor fd, int target) {
    plan.dups.emplace_back(fd.get(), target);
    childEnds.push_back(std::move(fd));
  };
  if (command.input) {
    auto pipe = makePipe();
    if (!pipe) return fail(pipe.error());
    attach(std::move(pipe->read), STDIN_FILENO);
    inputWrite = std::move(pipe->write);
  } else {
    auto devNull = openDevNull(O_RDONLY);
    if (!devNull) return fail(devNull.error());
    attach(std::move(*devNull), STDIN_FILENO);
  }

  if (command.out == StdoutTo::capture) {
    auto pipe = makePipe();
    if (!pipe) return fail(pipe.error());
    attach(std::move(pipe->write), STDOUT_FILENO);
    outRead = std::move(pipe->read);
  } else if (command.out == StdoutTo::discard) {
    auto devNull = openDevNull(O_WRONLY);
    if (!devNull) return fail(devNull.error());
    attach(std::move(*devNull), STDOUT_FILENO);
  } else if (command.out == StdoutTo::parentStderr) {
    plan.dups.emplace_back(STDERR_FILENO, STDOUT_FILENO);
  }

  if (command.err == StderrTo::capture) {
    auto pipe = makePipe();
    if (!pipe) return fail(pipe.error());
    attach(std::move(pipe->write), STDERR_FILENO);
    errRead = std::move(pipe->read);
  } else if (command.err == StderrTo::discard) {
    auto devNull = openDevNull(O_WRONLY);
    if (!devNull) return fail(devNull.error());
    attach(std::move(*devNull), STDERR_FILENO);
  } else if (command.err == StderrTo::mergedIntoStdout) {
    plan.dups.emplace_back(STDOUT_FILENO, STDERR_FILENO);
  }

  // Above 2, so that the child's last steps keep it while closing every other descriptor.
  auto report = makePipe();
  if (!report) return fail(report.error());
  FileDescriptor reportRead = std::move(report->read);
  FileDescriptor reportWrite(::fcntl(report->write.get(), F_DUPFD_CLOEXEC, 3));
  if (!reportWrite.open()) return failf("pipe: {}", errnoText(errno));
  report->write.reset();

  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env = childEnvironment(command.env, command.passSecrets);
  std::vector<char*> argvPointers = pointers(argv), envPointers = pointers(env);
  plan.dir = command.dir.empty() ? nullptr : command.dir.c_str();
  plan.program = program.c_str();
  plan.argv = argvPointers.data();
  plan.envp = envPointers.data();
  plan.restoreLimit = originalOpenFileLimit(plan.openFileLimit);
  plan.reportFd = reportWrite.get();

  const pid_t pid = startChild(plan);
  if (pid < 0) return fail(pathError("fork/exec", program, errno));
  reportWrite.reset();
  int childFailure[2] = {0, 0};
  ssize_t reported;
  while ((reported = ::read(reportRead.get(), childFailure, sizeof childFailure)) < 0 && errno == EINTR) {
  }
  if (reported == static_cast<ssize_t>(sizeof childFailure)) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    if (childFailure[0] == kChdir) return fail(pathError("chdir", command.dir, childFailure[1]));
    return fail(pathError("fork/exec", program, childFailure[1]));
  }
  childEnds.clear();

  Outcome outcome;
  Status exchanged =
      feedAndCollect(inputWrite, command.input.value_or(""), outRead, outcome.out, errRead, outcome.err);
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failf("wait: {}", errnoText(errno));
  }
  if (!exchanged) return fail(exchanged.error());
  if (WIFSIGNALED(status)) {
    outcome.exitCode = -1;
    outcome.signal = WTERMSIG(status);
  } else {
    outcome.exitCode = WEXITSTATUS(status);
  }
  return outcome;
}

Result<Outcome> run(const Command& command) {
  auto outcome = execute(command);
  if (!outcome) return outcome;
  if (auto status = outcome->check(); !status) return fail(status.error());
  return outcome;
}

}  // namespace korva::process
