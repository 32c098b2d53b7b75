// Acknowledgement comments posted after the event that caused them has been answered: the sender (the relay)
// waits for routing and the state file, not for Forgejo. One worker posts them in the order of their places
// in line, taken when each routing decision was taken, so the comments on an issue keep the order of the
// decisions even when the comments themselves are handed over in another order. The backlog is bounded
// (Forgejo may be slow or down), and so is the time spent posting what is left when the queue goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace korva::dispatcher {

class AckQueue {
 public:
  // A post is handed a stop token that is requested when the flush limit has passed.
  using Post = std::function<void(std::stop_token)>;

  static constexpr std::size_t kBacklogLimit = 1000;
  static constexpr std::chrono::milliseconds kFlushLimit{3000};

  // A place in line. Posting through it queues the post at that place; a place never used is given up
  // when the ticket goes away, so later comments do not wait for it.
  class Ticket {
   public:
    // No queue: post() runs the post at once, here.
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { giveUp(); }

    // False (nothing posted) when the backlog was full as the place was taken.
    bool post(Post post);

   private:
    friend class AckQueue;
    void giveUp();

    AckQueue* queue_ = nullptr;
    std::uint64_t id_ = 0;
    bool full_ = false;
  };

  explicit AckQueue(std::size_t backlogLimit = kBacklogLimit,
                    std::chrono::milliseconds flushLimit = kFlushLimit)
      : backlogLimit_(backlogLimit), flushLimit_(flushLimit) {}
  // Posts what is waiting for at most the flush limit, then cancels the post under way and drops the rest.
  ~AckQueue();
  AckQueue(const AckQueue&) = delete;
  AckQueue& operator=(const AckQueue&) = delete;

  // Takes the next place in line. With the backlog full the ticket posts nothing; when no worker thread can
  // be had (a pids limit, say) it posts at once.
  Ticket reserve();
  // reserve() and post at once; false when the backlog was full.
  bool run(Post post) { return reserve().post(std::move(post)); }
  // Comments dropped so far because the backlog was full.
  std::size_t dropped() const;

 private:
  struct Entry {
    std::uint64_t id;
    bool filled = false;
    Post post;  // empty once filled: the place was given up
  };
  void fill(std::uint64_t id, Post post);
  void work();

  const std::size_t backlogLimit_;
  const std::chrono::milliseconds flushLimit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Entry> pending_;   // guarded by mu_; in the order of their places
  std::uint64_t nextId_ = 1;    // guarded by mu_
  std::size_t dropped_ = 0;     // guarded by mu_
  bool closing_ = false;        // guarded by mu_
  bool started_ = false;        // guarded by mu_
  bool finished_ = false;       // guarded by mu_; the worker has returned
  std::stop_source flushOver_;  // requested when the flush limit has passed
  std::thread worker_;          // guarded by mu_
};

}  // namespace korva::dispatcher
