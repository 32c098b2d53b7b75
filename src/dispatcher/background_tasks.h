// Short tasks the dispatcher starts and does not wait for (queue drains); whoever owns the tasks waits for
// the unfinished ones when it goes away, so no task outlives the state it uses.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace korva::dispatcher {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { waitAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // False when no thread could be had for the task (a pids limit, say): the task does not run.
  bool start(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    try {
      std::thread([this, task = std::move(task)] {
        task();
        finished();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      finished();
      return false;
    }
  }

  // Returns once no task runs.
  void waitAll() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mu_);
    --running_;
    // Notified under the lock: waitAll cannot return (and destroy us) before this finishes.
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace korva::dispatcher
