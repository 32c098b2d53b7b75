#include "dispatcher/ack_queue.h"

#include <system_error>

namespace korva::dispatcher {

AckQueue::~AckQueue() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void AckQueue::run(std::function<void()> post) {
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        worker_ = std::thread([this] { work(); });
        started_ = true;
      } catch (const std::system_error&) {
      }
    }
    if (started_) {
      pending_.push_back(std::move(post));
      changed_.notify_one();
      return;
    }
  }
  post();
}

void AckQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !pending_.empty(); });
    if (pending_.empty()) return;  // closing, and nothing left to post
    auto post = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    post();
    lock.lock();
  }
}

}  // namespace korva::dispatcher
