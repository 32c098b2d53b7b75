/*
 * Starts a program with its three standard streams on pipes and runs one thread that feeds its
 * input and collects its output. That thread appends under mu_ and signals changed_, which the
 * waiting functions sleep on; the exit itself is found by polling waitpid. The destructor kills
 * the process group and then joins the thread, which uses this object's members until it ends.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace korva::testing {
namespace {

// The value -1 means no descriptor; closeFd and poll both pass over it.
struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  // Close-on-exec keeps the test's own pipe ends out of this child and of other programs it
  // starts. A stray copy of a write end would keep the reader from seeing end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[0], fds[1]};
}

// Resetting to -1 makes a second call harmless; otherwise it could close a number since given to
// another file.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A plain exit gives its code; SIGKILL, number 9, gives 128 + 9 = 137.
int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ChildProcess::ChildProcess(const ChildSpec& spec) {
  Pipe in = makePipe(), out = makePipe(), err = makePipe();
  if (spec.outputUnread) closeFd(out.read);  // every write to it fails with EPIPE
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 stay open in the child
  // while the original ends close.
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());

  // The child starts with no blocked and no ignored signals (the test ignores SIGPIPE), in a process
  // group of its own so whatever it starts can be killed with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv, envp;
  // The pointers borrow from spec, which outlives the spawn call. posix_spawn does not search
  // PATH, so argv[0] must be a path, and both arrays must end in a null pointer.
  for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const auto& entry : spec.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int spawnError = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies by now. If the test kept out.write or err.write open, the thread
  // would never see end of file.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  if (spawnError != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawnError);
    pid_ = -1;
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    outputDone_ = true;
    return;
  }
  // With a blocking write, a child that fills its output pipe before reading its input would wait
  // for this thread while the thread waited for it.
  fcntl(in.write, F_SETFL, O_NONBLOCK);
  pump_ = std::thread([this, input = spec.input, in = in.write, o = out.read, e = err.read]() mutable {
    std::string pending = std::move(input);
    size_t written = 0;
    if (pending.empty()) closeFd(in);
    int fds[3] = {in, o, e};
    while (!stopPump_ && (fds[1] >= 0 || fds[2] >= 0)) {
      pollfd polls[3];
      for (int i = 0; i < 3; ++i) polls[i] = {fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
      // The 50 ms limit bounds how long a silent pipe can delay noticing stopPump_.
      if (poll(polls, 3, 50) < 0 && errno != EINTR) break;
      if (fds[0] >= 0 && polls[0].revents) {
        ssize_t n = ::write(fds[0], pending.data() + written, pending.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // Closing tells the child that its input has ended. EAGAIN only means the pipe is full,
        // and the rest is sent in a later round.
        if ((n < 0 && errno != EAGAIN) || written == pending.size()) closeFd(fds[0]);
      }
      for (int i = 1; i < 3; ++i) {
        if (fds[i] < 0 || !polls[i].revents) continue;
        char buffer[4096];
        ssize_t n = ::read(fds[i], buffer, sizeof buffer);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          closeFd(fds[i]);
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 1 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
    }
    for (int& fd : fds) closeFd(fd);
    // Reached on every way out of the loop, a stop or a poll error included, so wait() is not left
    // sleeping.
    std::lock_guard lock(mu_);
    outputDone_ = true;
    changed_.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    // The child leads its own group, so the negative pid also reaches descendants that stayed in
    // it, even when the child itself has already been reaped by wait().
    kill(-pid_, SIGKILL);
    if (!status_) waitpid(pid_, nullptr, 0);
  }
  stopPump_ = true;
  if (pump_.joinable()) pump_.join();
}

// Signals the child alone, not its group as the destructor does.
void ChildProcess::signal(int signalNumber) const {
  if (pid_ > 0) kill(pid_, signalNumber);
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// The stream is out_ or err_ itself, read only while mu_ is held, as wait_for guarantees for its
// condition. The whole text is searched each time, so a match split over two reads is found.
bool ChildProcess::waitForText(const std::string& stream, std::string_view text,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return stream.find(text) != std::string::npos; });
}

bool ChildProcess::waitForOut(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitForText(out_, text, timeout);
}

bool ChildProcess::waitForErr(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitForText(err_, text, timeout);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decodeStatus(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Its output may still be in the pipes; a grandchild holding them open only delays this to the deadline.
  std::unique_lock lock(mu_);
  // Leaves the output at least a second after the exit: with a timeout of 100 ms and an exit at 90
  // ms, it waits until 1090 ms at most. The status is returned even if the output has not ended by
  // then.
  changed_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                      [&] { return outputDone_; });
  return status_;
}

}  // namespace korva::testing
