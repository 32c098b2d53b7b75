#include "dispatcher/http_api.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "core/event_token.h"
#include "core/events.h"
#include "dispatcher/metrics.h"

namespace korva::dispatcher {
namespace {

bool methodIs(const ServerRequest& request, ServerResponse& response, std::string_view method) {
  if (request.method == method) return true;
  textError(response, 405, "method not allowed");
  return false;
}

// Routing not yet decided when the dispatcher began stopping: the sender may deliver the event again.
void shuttingDown(ServerResponse& response) { textError(response, 503, "dispatcher is shutting down"); }

void jsonAnswer(ServerResponse& response, const nlohmann::ordered_json& value) {
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.body = json::encodeLine(value);
}

// A slot as /slots shows it: the configuration without the token, then the runtime state.
nlohmann::ordered_json slotRecord(const slotState& slot) {
  return json::Object()
      .field("Config", json::Object()
                           .field("Name", slot.Config.Name)
                           .field("URL", slot.Config.URL)
                           .field("MatrixRoomID", slot.Config.MatrixRoomID)
                           .build())
      .field("status", slot.Status)
      .omitEmpty("assigned_issue", slot.AssignedIssue)
      .omitEmpty("assigned_repo", slot.AssignedRepo)
      .field("assigned_at", formatRFC3339Nano(slot.AssignedAt))
      .omitEmpty("opened_pr", slot.OpenedPR)
      .build();
}

// Whether /slots shows the two slots the same way.
bool sameRecord(const slotState& a, const slotState& b) {
  return a.Config.Name == b.Config.Name && a.Config.URL == b.Config.URL &&
         a.Config.MatrixRoomID == b.Config.MatrixRoomID && a.Status == b.Status &&
         a.AssignedIssue == b.AssignedIssue && a.AssignedRepo == b.AssignedRepo &&
         a.AssignedAt.utcSeconds == b.AssignedAt.utcSeconds && a.AssignedAt.nanos == b.AssignedAt.nanos &&
         a.AssignedAt.offsetSeconds == b.AssignedAt.offsetSeconds && a.OpenedPR == b.OpenedPR;
}

// The last /slots answer with the state it shows: monitors poll /slots far more often than the state
// changes, and encoding costs more than comparing.
class SlotsAnswer {
 public:
  std::string get(const std::map<std::string, slotState>& slots, std::size_t queueLength) {
    {
      std::lock_guard lock(mu_);
      if (filled_ && queueLength == queueLength_ && shows(slots)) return body_;
    }
    auto records = nlohmann::ordered_json::object();
    for (const auto& [name, slot] : slots) records[name] = slotRecord(slot);
    std::string body =
        json::encodeLine(json::Object().field("queue_length", queueLength).field("slots", records).build());
    std::lock_guard lock(mu_);
    slots_ = slots;
    queueLength_ = queueLength;
    body_ = body;
    filled_ = true;
    return body;
  }

 private:
  bool shows(const std::map<std::string, slotState>& slots) const {
    return slots.size() == slots_.size() &&
           std::equal(slots.begin(), slots.end(), slots_.begin(), [](const auto& a, const auto& b) {
             return a.first == b.first && sameRecord(a.second, b.second);
           });
  }

  std::mutex mu_;
  bool filled_ = false;                     // guarded by mu_
  std::map<std::string, slotState> slots_;  // guarded by mu_
  std::size_t queueLength_ = 0;             // guarded by mu_
  std::string body_;                        // guarded by mu_
};

}  // namespace

void HandleWakeup(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  wakeupEvent event;
  if (!json::decode(request.body, event)) return textError(response, 400, "invalid JSON");
  const LogScope scope = eventLogScope(event);
  switch (dispatcher.claimDelivery(event)) {
    case DeliveryLedger::Claim::repeat:
      logf("dispatcher: delivery {} handled before — {} event for issue={} repo={} ignored", event.Delivery,
           goQuote(event.Event), event.Issue, event.Repo);
      countEvent(event, kOutcomeDuplicate);
      response.status = 200;
      return;
    case DeliveryLedger::Claim::gaveUp:
      return shuttingDown(response);
    case DeliveryLedger::Claim::act:
      break;
  }
  bool handled = true;
  if (event.Event == kEventActionRun) {
    logf("dispatcher: action_run event repo={} branch={} status={} (no action)", event.Repo, event.Branch,
         event.Status);
    countEvent(event, kOutcomeIgnored);
  } else if (event.Event == kEventIssueComment)
    handled = dispatcher.handleIssueComment(event);
  else if (event.Event == kEventMatrixMessage)
    handled = dispatcher.handleMatrixMessage(event);
  else if (event.Event == kEventPullRequestClosed)
    handled = dispatcher.handlePullRequestClosed(event);
  else {
    logf("dispatcher: ignoring event type {}", goQuote(event.Event));
    countEvent(event, kOutcomeIgnored);
  }
  dispatcher.settleDelivery(event, handled);
  if (!handled) return shuttingDown(response);
  response.status = 200;
}

void HandleSlotFree(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  slotFreeNotice notice;
  if (!json::decodeFirst(request.body, notice) || notice.Slot.empty())
    return textError(response, 400, "slot is required");
  std::optional<Dispatcher::finishedWork> finished;
  if (notice.Issue) finished = Dispatcher::finishedWork{.repo = notice.Repo, .issue = *notice.Issue};
  switch (dispatcher.markSlotFree(notice.Slot, finished)) {
    case Dispatcher::FreeOutcome::unknownSlot:
      return textError(response, 404, "unknown slot");
    case Dispatcher::FreeOutcome::otherWork:
      logf("dispatcher: slot {} reported done with issue={} repo={}, which it is not working on — ignored",
           notice.Slot, finished->issue, finished->repo);
      response.status = 200;
      return;
    case Dispatcher::FreeOutcome::afterDrain:
      logf("dispatcher: slot {} will be marked free once its queue drain delivery is settled", notice.Slot);
      response.status = 200;
      return;
    case Dispatcher::FreeOutcome::freed:
      break;
  }
  dispatcher.save();
  logf("dispatcher: slot {} marked free", notice.Slot);
  response.status = 200;
  dispatcher.startDrain();
}

void HandleSlotOpenedPR(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  slotOpenedPRNotice notice;
  if (!json::decodeFirst(request.body, notice) || notice.Slot.empty() || notice.PR <= 0)
    return textError(response, 400, "slot and pr are required");
  if (!dispatcher.recordOpenedPR(notice.Slot, notice.PR)) return textError(response, 404, "unknown slot");
  dispatcher.save();
  logf("dispatcher: slot {} recorded opened PR #{}", notice.Slot, notice.PR);
  response.status = 200;
}

void HandleSlots(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "GET")) return;
  std::size_t queueLength = 0;
  const auto slots = dispatcher.publishedSlots(&queueLength);
  // The answer depends on nothing but the state shown, so one cache serves every dispatcher.
  static SlotsAnswer answer;
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.body = answer.get(slots, queueLength);
}

void HandleQueue(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "GET")) return;
  jsonAnswer(response, json::toValue(dispatcher.publishedQueue()));
}

void HandleBroadcast(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  auto message = broadcastMessage(request.body);
  if (!message) return textError(response, 400, "invalid JSON");
  std::int64_t sent = 0;
  std::int64_t failed = 0;
  for (const SlotConfig& slot : dispatcher.slotConfigs()) {
    // Deliveries under way are cut off when stopping, and no more are started.
    if (dispatcher.stopping()) return shuttingDown(response);
    if (auto status = dispatcher.postToSlot(slot, *message); !status) {
      logf("dispatcher: broadcast to slot {} failed: {}", slot.Name, status.error().message());
      ++failed;
    } else {
      ++sent;
    }
  }
  if (dispatcher.stopping()) return shuttingDown(response);
  logf("dispatcher: broadcast sent={} failed={}", sent, failed);
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.body = json::encodeLine(broadcastResult(sent, failed));
}

void HandleHealthz(const ServerRequest&, ServerResponse& response) { response.status = 200; }

void registerRoutes(HttpServer& server, Dispatcher& dispatcher) {
  // Every route but /healthz demands the event token when one is set: besides the routes that change the
  // slot table or reach the slots, /slots and /queue show queued comments from private repositories.
  // /healthz answers probes and tells nothing.
  const auto guarded = [&](auto handler) {
    return [&dispatcher, handler](const ServerRequest& request, ServerResponse& response) {
      if (!allowEventSender(request, response, dispatcher.eventToken())) return;
      handler(dispatcher, request, response);
    };
  };
  server.handle("/wakeup", guarded(HandleWakeup), kEventBodyLimit);
  server.handle("/slot/free", guarded(HandleSlotFree), kEventBodyLimit);
  server.handle("/slot/opened-pr", guarded(HandleSlotOpenedPR), kEventBodyLimit);
  server.handle("/slots", guarded(HandleSlots), 0);
  server.handle("/queue", guarded(HandleQueue), 0);
  server.handle("/broadcast", guarded(HandleBroadcast), kEventBodyLimit);
  server.handle("/healthz", HandleHealthz, 0);
}

}  // namespace korva::dispatcher
