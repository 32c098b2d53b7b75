/*
 * Keeps a line of places under one mutex: reserve() appends an unfilled entry, its ticket fills
 * that entry later by id, and work() takes entries off the front once they are filled, so an
 * unfilled place holds back those behind it. The worker thread starts with the first reserve().
 * Worker and destructor wait on the same condition variable, so changes are announced with
 * notify_all: waking one waiter could wake the wrong one.
 */
#include "dispatcher/ack_queue.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace korva::dispatcher {

AckQueue::Ticket& AckQueue::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    giveUp();
    queue_ = std::exchange(other.queue_, nullptr);
    id_ = std::exchange(other.id_, 0);
    full_ = std::exchange(other.full_, false);
  }
  return *this;
}

bool AckQueue::Ticket::post(Post post) {
  if (full_) return false;
  if (!queue_) {
    post(std::stop_token{});
    return true;
  }
  // The ticket lets go of the queue before filling, so its destructor does not give up the place
  // just used.
  std::exchange(queue_, nullptr)->fill(id_, std::move(post));
  return true;
}

void AckQueue::Ticket::giveUp() {
  if (queue_) std::exchange(queue_, nullptr)->fill(id_, {});
}

AckQueue::~AckQueue() {
  std::unique_lock lock(mu_);
  closing_ = true;
  changed_.notify_all();
  if (!started_) return;
  if (!changed_.wait_for(lock, flushLimit_, [&] { return finished_; })) {
    // Forgejo is slow or gone: the process must still end in time.
    logf("dispatcher: {} acknowledgement comments not posted at shutdown", pending_.size());
    // Requested with mu_ held, so the stop cannot slip in between the worker's check and its wait.
    flushOver_.request_stop();
    changed_.notify_all();
  }
  // A worker still finishing needs mu_ to clear the line, so joining with it held would deadlock.
  lock.unlock();
  worker_.join();
}

AckQueue::Ticket AckQueue::reserve() {
  Ticket ticket;
  std::lock_guard lock(mu_);
  if (!started_) {
    try {
      worker_ = std::thread([this] { work(); });
      started_ = true;
    } catch (const std::system_error&) {
      return ticket;
    }
  }
  // Unfilled places count towards the limit; the post under way does not, having left pending_
  // already.
  if (pending_.size() >= backlogLimit_) {
    ++dropped_;
    ticket.full_ = true;
    return ticket;
  }
  ticket.queue_ = this;
  ticket.id_ = nextId_++;
  pending_.push_back(Entry{.id = ticket.id_});
  return ticket;
}

std::size_t AckQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void AckQueue::fill(std::uint64_t id, Post post) {
  std::lock_guard lock(mu_);
  auto entry = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.id == id; });
  if (entry == pending_.end()) return;  // dropped at shutdown
  entry->filled = true;
  entry->post = std::move(post);
  changed_.notify_all();
}

void AckQueue::work() {
  const std::stop_token flushOver = flushOver_.get_token();
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] {
      return flushOver.stop_requested() || (closing_ && pending_.empty()) ||
             (!pending_.empty() && pending_.front().filled);
    });
    if (flushOver.stop_requested() || pending_.empty()) break;
    Post post = std::move(pending_.front().post);
    pending_.pop_front();
    if (!post) continue;
    // Without the lock, so that reserve() and fill() do not wait for a slow post.
    lock.unlock();
    post(flushOver);
    lock.lock();
  }
  pending_.clear();
  finished_ = true;
  changed_.notify_all();
}

}  // namespace korva::dispatcher
