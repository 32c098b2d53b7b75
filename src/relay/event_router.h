// The relay's registrations and their outbox together: who wants which event, kept on disk, and each
// routed event queued durably for every registration that wants it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "core/relay.h"
#include "relay/outbox.h"
#include "relay/registrations.h"

namespace korva::relay {

struct RouterSettings {
  std::string dataDir;
  OutboxBounds bounds{};
  // A registration whose listener has failed this long is dropped.
  std::chrono::seconds giveUpAfter = std::chrono::hours(24);
  std::string eventToken;  // masked in log lines; sent to listeners as a bearer token
};

class EventRouter {
 public:
  EventRouter(RouterSettings settings, const Environment& env, const Clock& clock);
  ~EventRouter();

  // Loads the registrations, picks up the events still waiting and starts delivering them.
  Status open();

  // Registers; false when the identical registration was already there (it is kept once).
  Result<bool> add(const agentRegistration& registration);
  // Deregisters; false when there was no identical registration.
  Result<bool> remove(const agentRegistration& registration);
  std::vector<agentRegistration> registrations() const;

  // Queues the body durably for every registration that wants the event; returns how many.
  Result<std::size_t> route(const eventKey& event, const std::string& body);

  // Records when failing listeners began failing, and drops registrations failing for too long.
  // Runs every few seconds on its own task; public for tests.
  void checkFailures();

  // Stops delivering; what waits stays on disk.
  void stop();

  std::uint64_t dropped() const { return outbox_.dropped(); }
  std::uint64_t delivered() const { return outbox_.delivered(); }
  std::size_t waiting() const { return outbox_.waiting(); }

 private:
  Status save();  // with mu_ held
  void watchFailures(std::stop_token stop);

  RouterSettings settings_;
  const Clock* clock_;
  std::string registrationsFile_;
  mutable std::mutex mu_;
  std::vector<storedRegistration> registrations_;  // guarded by mu_
  Outbox outbox_;                                  // enqueued to and changed under mu_
  std::jthread failureWatch_;                      // last: stops first
};

}  // namespace korva::relay
