#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/environment.h"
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

// The program's environment with the extra entries added, each replacing an entry of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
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

// Spawn settings released on every path.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The child starts with no blocked signals and default dispositions, whatever this process set up
    // (daemons block SIGTERM and ignore SIGPIPE).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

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

  SpawnSettings spawn;
  FileDescriptor inputWrite, outRead, errRead;
  // The child's ends of its pipes and /dev/null, closed here once the child holds them.
  std::vector<FileDescriptor> childEnds;
  const auto attach = [&](FileDescriptor fd, int target) {
    posix_spawn_file_actions_adddup2(&spawn.actions, fd.get(), target);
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
    posix_spawn_file_actions_adddup2(&spawn.actions, STDERR_FILENO, STDOUT_FILENO);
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
    posix_spawn_file_actions_adddup2(&spawn.actions, STDOUT_FILENO, STDERR_FILENO);
  }

  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&spawn.actions, command.dir.c_str());

  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env = childEnvironment(command.env);
  pid_t pid;
  const int spawnError = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes,
                                       pointers(argv).data(), pointers(env).data());
  if (spawnError != 0) {
    struct stat info;
    if (!command.dir.empty() && ::stat(command.dir.c_str(), &info) != 0) {
      return fail(pathError("chdir", command.dir, errno));
    }
    return fail(pathError("fork/exec", program, spawnError));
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
