// The dispatcher's queue of work waiting for a free slot: first in, first out, at most 20 elements, one
// element per issue (a new request for a queued issue replaces it in place). Not locked itself: the
// Dispatcher keeps it under its `mu`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/events.h"

namespace korva::dispatcher {

class WorkQueue {
 public:
  static constexpr std::size_t kLimit = 20;
  // When an element joined the queue (kept in memory only; restored elements count from their restoring).
  using TimePoint = std::chrono::steady_clock::time_point;

  enum class Outcome { queued, updated, full };

  // Replaces the element of the same repository and issue in place (also when the queue is full; it
  // keeps its place and its time), else appends while fewer than kLimit elements wait.
  Outcome enqueueOrUpdate(const wakeupEvent& event, const std::string& intent,
                          TimePoint now = std::chrono::steady_clock::now());
  // The oldest element and when it joined; the queue must not be empty.
  const queuedWork& head() const { return elements_.front().work; }
  TimePoint headSince() const { return elements_.front().since; }
  // Removes and returns the oldest element; the queue must not be empty.
  queuedWork takeHead();
  // Removes the element of the repository and issue; false when there is none.
  bool remove(const std::string& repo, std::int64_t issue);
  // Puts an element back in front of all others (its delivery failed), with the time it first joined.
  void putBackAtHead(queuedWork work, TimePoint since);
  // Appends without the limit (restoring the state file).
  void append(queuedWork work);

  std::size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  std::vector<queuedWork> snapshot() const;

 private:
  struct Entry {
    queuedWork work;
    TimePoint since;
  };
  std::deque<Entry> elements_;
};

}  // namespace korva::dispatcher
