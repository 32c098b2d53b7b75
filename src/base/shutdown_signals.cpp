/*
 * Turns SIGINT and SIGTERM into a stop request plus an action, using a watcher thread that
 * collects the blocked signals with sigtimedwait. The first signal sets the exit deadline,
 * requests the stop and starts the action on its own thread; a second signal or the passed
 * deadline ends the process. mu_ guards the action and its thread, which the watcher,
 * onFirstSignal and settle share.
 */
#include "base/shutdown_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <optional>

#include "base/log.h"

namespace korva {
namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process the way the signal's default action does (status "killed by signal").
[[noreturn]] void dieBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  // Threads inherit the blocked mask, so without this the raised signal would only stay pending.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::chrono::milliseconds exitLimit) : exitLimit_(exitLimit) {
  const sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

ShutdownSignals::~ShutdownSignals() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  settle();
}

void ShutdownSignals::watch(std::stop_token stop) {
  const sigset_t set = shutdownSet();
  // The 100 ms tick bounds how late a stop request or a passed deadline is noticed while no signal
  // arrives.
  const timespec tick{.tv_sec = 0, .tv_nsec = 100'000'000};
  std::optional<std::chrono::steady_clock::time_point> exitBy;
  while (!stop.stop_requested()) {
    int signal = sigtimedwait(&set, nullptr, &tick);
    if (exitBy && std::chrono::steady_clock::now() >= *exitBy) {
      logf("shutting down took longer than {}ms: exiting now", exitLimit_.count());
      _exit(1);
    }
    if (signal < 0) continue;
    if (exitBy) dieBy(signal);
    exitBy = std::chrono::steady_clock::now() + exitLimit_;
    // Requesting the stop under mu_ leaves no gap with onFirstSignal: either that call sees the
    // stop and starts the action itself, or startAction finds the action already stored.
    std::lock_guard lock(mu_);
    stop_.request_stop();
    startAction();
  }
}

void ShutdownSignals::startAction() {
  if (!action_ || actionTask_.joinable()) return;
  actionTask_ = std::jthread(action_);
}

void ShutdownSignals::onFirstSignal(std::function<void()> action) {
  std::lock_guard lock(mu_);
  action_ = std::move(action);
  if (stop_.stop_requested()) startAction();
}

void ShutdownSignals::settle() {
  // The thread is moved out under mu_ but joined after its release, so an action that calls
  // onFirstSignal meanwhile does not deadlock.
  std::jthread running;
  {
    std::lock_guard lock(mu_);
    action_ = nullptr;
    running = std::move(actionTask_);
  }
  if (running.joinable()) running.join();
}

}  // namespace korva
