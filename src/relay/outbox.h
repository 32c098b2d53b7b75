// Events waiting for their listeners, kept in one journal for all registrations (outbox_journal.h) with a
// sequence number, so the order survives a restart. An event is on disk before its sender hears it was
// taken; each registration has a delivery task that posts its events in order and retries a failing
// listener with a growing pause until it answers 2xx.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "core/relay.h"
#include "relay/outbox_journal.h"

namespace korva::relay {

struct OutboxBounds {
  std::size_t maxEvents = 10000;                         // waiting per registration; the oldest go first
  std::chrono::seconds maxAge = std::chrono::hours(24);  // an event older than this is dropped
  std::chrono::milliseconds firstRetry = std::chrono::seconds(1);
  std::chrono::milliseconds maxRetry = std::chrono::minutes(1);
};

class Outbox {
 public:
  Outbox(std::string directory, const Environment& env, const Clock& clock, OutboxBounds bounds,
         std::string eventToken);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Picks up the events waiting on disk for each registration and starts their delivery tasks; what
  // waited for registrations no longer known is forgotten.
  // `failingSince` carries on a failing spell from before the restart (zero: none).
  struct Target {
    agentRegistration registration;
    Clock::TimePoint failingSince{};
  };
  Status open(const std::vector<Target>& targets);

  // Starts delivering to a new registration (nothing waits for it yet).
  Status add(const Target& target);
  // Stops delivering to the registration and removes what waited for it.
  void remove(const agentRegistration& registration);

  // Writes the body durably into the queue of each target; returns once all are on disk. The targets
  // must have been added.
  Status enqueue(const std::vector<agentRegistration>& targets, const std::string& body);

  // Stops every delivery task; what waits stays on disk for the next start.
  void stop();

  // The moment each failing registration's listener began failing (its first failure since it last
  // answered), by registration id; registrations whose listener answers are left out.
  std::map<std::string, Clock::TimePoint> failing() const;

  // Events dropped for a bound since start.
  std::uint64_t dropped() const { return dropped_; }
  // Events delivered since start.
  std::uint64_t delivered() const { return delivered_; }
  // Events waiting, for all registrations together.
  std::size_t waiting() const;

 private:
  struct Queue;
  std::shared_ptr<Queue> startQueue(const Target& target, const std::vector<journalEvent>& waiting);
  void deliver(std::stop_token stop, Queue& queue);
  void dropOld(Queue& queue, std::size_t keep);  // with the queue's mu held

  std::string directory_;
  const Environment* env_;
  const Clock* clock_;
  OutboxBounds bounds_;
  std::string eventToken_;
  std::atomic<std::uint64_t> nextSeq_ = 1;
  std::atomic<std::uint64_t> dropped_ = 0;
  std::atomic<std::uint64_t> delivered_ = 0;
  OutboxJournal journal_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Queue>> queues_;  // by registration id; guarded by mu_
};

}  // namespace korva::relay
