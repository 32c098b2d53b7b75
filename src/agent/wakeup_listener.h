// What a slot's wakeup listener does with each request and each Matrix message: the WAKEUP line, the
// pending queue, session delivery, the identity answer and the thought stream. `agent wakeup` (wakeup.h)
// wires it to a server, the relay and the Matrix sync loop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "agent/session_delivery.h"
#include "agent/thoughts.h"
#include "core/delivery_ledger.h"
#include "matrix/sync.h"
#include "net/http_server.h"

namespace korva::agent {

// How long a drain of the pending queue keeps arriving events out.
inline constexpr std::chrono::minutes kPendingTtl{10};
// The largest /wakeup body (a dispatch message carries at most a 64 KiB event); a larger one is
// answered 413.
inline constexpr std::size_t kWakeupBodyLimit = 1 << 20;

struct ListenerSettings {
  std::string slot;                      // may be empty: then /healthz carries no identity
  std::set<std::string> eventFilter;     // event types that produce WAKEUP lines; empty: all
  std::set<std::string> workflowFilter;  // workflow file names of CI events; empty: all
  std::string eventPipe;
  std::string onDispatch;
  std::string transcriptPath;
  // The shared event token that /wakeup and /pending demand; empty: anyone may send.
  std::string eventToken;
  std::chrono::nanoseconds pendingTtl = kPendingTtl;
  // Where the pending queue and the command's waiting work are kept across restarts; none: memory only.
  std::shared_ptr<pendingJournal> journal;
  // The deliveries already surfaced, kept across restarts; none: remembered in memory only.
  std::shared_ptr<DeliveryLedger> delivered;
  TailTiming thoughtTiming;
};

class WakeupListener {
 public:
  // `wakeupOut` receives each "WAKEUP …" line, `err` the diagnostics; both must stay usable while an
  // on-dispatch command runs.
  WakeupListener(ListenerSettings settings, LineWriter wakeupOut, LineWriter err,
                 pendingQueue::TimeSource now);

  // Routes /wakeup, /pending, /healthz and /thoughts.
  void install(HttpServer& server);
  // Rooms named by later events are added to this syncer's watch set. Set it before serving.
  void followRoomsWith(matrix::matrixSyncer* syncer) { syncer_ = syncer; }
  // Takes back what a previous run left in the journal: queued events and work for the command.
  void restore(const std::vector<pendingJournal::Entry>& entries);

  void HandleWakeup(const ServerRequest& request, ServerResponse& response);
  void HandlePending(const ServerRequest& request, ServerResponse& response);
  void HandleHealthz(const ServerRequest& request, ServerResponse& response);
  void HandleThoughts(const ServerRequest& request, ServerResponse& response);
  // A message from one of the slot's Matrix rooms: queued, logged and routed like work, unfiltered.
  void HandleMatrixMessage(const std::string& room, const std::string& sender, const std::string& text);

  const dispatchRouter& router() const { return router_; }

 private:
  bool passesFilters(const std::string& eventType, const std::string& workflow) const;
  // The WAKEUP line, delivery and the queue for one event that passed the filters (or skipped them).
  void surface(const eventRecord& record, bool filtered);

  const ListenerSettings settings_;
  ThoughtFeed thoughts_;
  LineWriter wakeupOut_;
  pendingQueue pending_;
  dispatchRouter router_;
  // Events surfaced, by type and delivery id: the relay's copy of a comment and the dispatcher's work
  // made of it share the id and are both surfaced; a second copy of either is not.
  std::shared_ptr<DeliveryLedger> delivered_;
  matrix::matrixSyncer* syncer_ = nullptr;
};

}  // namespace korva::agent
