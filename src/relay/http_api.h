// The relay's HTTP interface: Forgejo's webhooks at /forgejo, event records from outside senders at
// /event, the listeners' registrations at /register and /registrations, and counters at /stats.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "net/http_server.h"
#include "relay/event_router.h"
#include "relay/intake.h"

namespace korva::relay {

struct IntakeSettings {
  std::string webhookSecret;  // empty: webhooks are taken unsigned (only with --insecure-unsigned)
  std::string eventToken;     // empty: registering and /event are open to anyone
};

class RelayApi {
 public:
  RelayApi(EventRouter& router, Intake& intake, IntakeSettings settings)
      : router_(router), intake_(intake), settings_(std::move(settings)) {}

  void registerRoutes(HttpServer& server);

  void HandleForgejo(const ServerRequest& request, ServerResponse& response);
  void HandleEvent(const ServerRequest& request, ServerResponse& response);
  void HandleRegister(const ServerRequest& request, ServerResponse& response);
  void HandleRegistrations(const ServerRequest& request, ServerResponse& response);
  void HandleStats(const ServerRequest& request, ServerResponse& response);

 private:
  // Answers {"queued":N}, or 500 when the event could not be stored.
  void answerQueued(const Result<std::size_t>& queued, ServerResponse& response);

  EventRouter& router_;
  Intake& intake_;
  IntakeSettings settings_;
  std::atomic<std::uint64_t> webhooks_ = 0;   // signed webhooks taken
  std::atomic<std::uint64_t> rejected_ = 0;   // webhooks refused for their signature
  std::atomic<std::uint64_t> ignored_ = 0;    // webhooks of events the listeners do not take
  std::atomic<std::uint64_t> repeated_ = 0;   // events that came again, not forwarded again
  std::atomic<std::uint64_t> forwarded_ = 0;  // events queued for at least one registration
};

}  // namespace korva::relay
