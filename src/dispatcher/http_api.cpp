/*
 * Turns HTTP requests into calls on a Dispatcher and its outcomes into status codes.
 * registerRoutes() wraps the handlers: the event token is checked first, then the source is asked
 * for the acting dispatcher. Without one, events and slot reports are refused, while the views
 * fall back to the stored state. Handlers that change slots save before they answer, and /wakeup
 * claims a delivery before acting on it and settles it afterwards. The /slots answers share one
 * process-wide cache with a lock of its own.
 */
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

// On a mismatch the 405 is already written, so the caller has only to return.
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
  // A field added here must also be compared in sameRecord(), or the cache would go on serving the
  // old text after that field changed.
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
  // The time is compared part by part, because two equal instants with different offsets are
  // written differently.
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
  // The answer for a dispatcher's published view of this number, when that is the one kept: no copy of
  // the view is needed then.
  std::optional<std::string> forView(std::uint64_t number) {
    std::lock_guard lock(mu_);
    // Number 0 stands for the stored state and never matches, as successive stored states would
    // all carry it.
    if (filled_ && number != 0 && number == view_) return body_;
    return std::nullopt;
  }
  // `view`: the number of the published view the slots come from, 0 for a view of the stored state.
  std::string get(const std::map<std::string, slotState>& slots, std::size_t queueLength,
                  std::uint64_t view = 0) {
    {
      std::lock_guard lock(mu_);
      // The same content under a new number still counts: if view 7 was kept and view 8 shows the
      // same slots and queue length, the body is reused and view_ becomes 8, so the next
      // forView(8) succeeds.
      if (filled_ && queueLength == queueLength_ && shows(slots)) {
        view_ = view;
        return body_;
      }
    }
    // Encoding runs without the lock, so it does not hold up other requests. Two callers may then
    // encode at the same time and the later one to store wins; slots, body and number are replaced
    // together, so they still belong to one another.
    auto records = nlohmann::ordered_json::object();
    for (const auto& [name, slot] : slots) records[name] = slotRecord(slot);
    std::string body =
        json::encodeLine(json::Object().field("queue_length", queueLength).field("slots", records).build());
    std::lock_guard lock(mu_);
    slots_ = slots;
    queueLength_ = queueLength;
    body_ = body;
    view_ = view;
    filled_ = true;
    return body;
  }

 private:
  bool shows(const std::map<std::string, slotState>& slots) const {
    // The sizes are compared first because std::equal is given no end for the second map and would
    // read past it. Both maps are sorted by name, so equal tables line up entry by entry.
    return slots.size() == slots_.size() &&
           std::equal(slots.begin(), slots.end(), slots_.begin(), [](const auto& a, const auto& b) {
             return a.first == b.first && sameRecord(a.second, b.second);
           });
  }

  std::mutex mu_;
  // Until the first answer is stored, an empty table with queue length 0 would equal the initial
  // fields and return an empty body; this flag prevents that.
  bool filled_ = false;                     // guarded by mu_
  std::map<std::string, slotState> slots_;  // guarded by mu_
  std::size_t queueLength_ = 0;             // guarded by mu_
  std::string body_;                        // guarded by mu_
  std::uint64_t view_ = 0;                  // guarded by mu_
};

}  // namespace

void HandleWakeup(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  wakeupEvent event;
  if (!json::decode(request.body, event)) return textError(response, 400, "invalid JSON");
  // Must stay a named local, so that it lasts until the handler returns and covers the log lines
  // below.
  const LogScope scope = eventLogScope(event);
  // Claimed before any work, so a delivery sent twice is not acted on twice. Only `act` goes on to
  // the handlers and to settleDelivery(); the other two outcomes answer here.
  switch (dispatcher.claimDelivery(event)) {
    case DeliveryLedger::Claim::repeat:
      logf("dispatcher: delivery {} handled before — {} event for issue={} repo={} ignored", event.Delivery,
           goQuote(event.Event), event.Issue, event.Repo);
      countEvent(event, kOutcomeDuplicate);
      // A repeat is a success for the sender, which has no reason to send it again.
      response.status = 200;
      return;
    case DeliveryLedger::Claim::gaveUp:
      return shuttingDown(response);
    case DeliveryLedger::Claim::act:
      break;
  }
  // Stays true for events that are merely ignored: they are settled as handled and answered 200,
  // so they are not sent again.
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
  // No branch above returns early, so a claimed delivery reaches this call whatever its type. It
  // comes before the answer, and passing false reports that the event was not dealt with and may
  // come again.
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
  // Without an issue the notice names only the slot, and markSlotFree() gets no work to compare
  // with. With one, a late report about earlier work can be told from the current assignment.
  if (notice.Issue) finished = Dispatcher::finishedWork{.repo = notice.Repo, .issue = *notice.Issue};
  switch (dispatcher.markSlotFree(notice.Slot, finished)) {
    case Dispatcher::FreeOutcome::unknownSlot:
      return textError(response, 404, "unknown slot");
    case Dispatcher::FreeOutcome::otherWork:
      // `finished` is read without a check, so markSlotFree() may return otherWork only when it
      // was given the finished work.
      logf("dispatcher: slot {} reported done with issue={} repo={}, which it is not working on — ignored",
           notice.Slot, finished->issue, finished->repo);
      response.status = 200;
      return;
    case Dispatcher::FreeOutcome::afterDrain:
      logf("dispatcher: slot {} will be marked free once its queue drain delivery is settled", notice.Slot);
      // Answered as a success although the slot is not free yet: the report has been taken and the
      // slot need not repeat it. Nothing is saved or drained on this path.
      response.status = 200;
      return;
    case Dispatcher::FreeOutcome::freed:
      break;
  }
  // Only a slot freed just now gets here. The free slot is saved before the drain starts, as the
  // drain may give it new work.
  dispatcher.save();
  logf("dispatcher: slot {} marked free", notice.Slot);
  response.status = 200;
  dispatcher.startDrain();
}

void HandleSlotOpenedPR(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  slotOpenedPRNotice notice;
  // A PR number of zero or below is refused like a missing slot name, before anything is recorded.
  if (!json::decodeFirst(request.body, notice) || notice.Slot.empty() || notice.PR <= 0)
    return textError(response, 400, "slot and pr are required");
  if (!dispatcher.recordOpenedPR(notice.Slot, notice.PR)) return textError(response, 404, "unknown slot");
  // Reached only when the slot was known, so an unknown name causes no write.
  dispatcher.save();
  logf("dispatcher: slot {} recorded opened PR #{}", notice.Slot, notice.PR);
  response.status = 200;
}

namespace {

// The answer depends on nothing but the state shown, so one cache serves every dispatcher.
SlotsAnswer& slotsAnswer() {
  // Built on the first call, which C++ makes safe when several threads arrive at once; its own
  // lock guards it from then on.
  static SlotsAnswer answer;
  return answer;
}

void answerSlots(ServerResponse& response, std::string body) {
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(body);
}

void answerSlots(ServerResponse& response, const std::map<std::string, slotState>& slots,
                 std::size_t queueLength) {
  // Leaves the view number at 0, so answers from the stored state are reused by comparing content,
  // never by number.
  answerSlots(response, slotsAnswer().get(slots, queueLength));
}

}  // namespace

void HandleSlots(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "GET")) return;
  // Monitors poll far more often than the view changes: an unchanged one is answered without a copy.
  if (auto body = slotsAnswer().forView(dispatcher.publishedNumber()))
    return answerSlots(response, std::move(*body));
  std::size_t queueLength = 0;
  std::uint64_t number = 0;
  // The number comes out of the same call as the slots. The one read for forView() above may be
  // older by now, and storing it with these slots would tie the body to the wrong view.
  const auto slots = dispatcher.publishedSlots(&queueLength, &number);
  answerSlots(response, slotsAnswer().get(slots, queueLength, number));
}

void HandleQueue(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "GET")) return;
  // Encoded anew for each request; only /slots has a cache.
  jsonAnswer(response, json::toValue(dispatcher.publishedQueue()));
}

void HandleBroadcast(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  auto message = broadcastMessage(request.body);
  if (!message) return textError(response, 400, "invalid JSON");
  std::int64_t sent = 0;
  std::int64_t failed = 0;
  // One slot's failure does not end the round: with three slots of which the second fails, the
  // answer is still 200, with sent=2 and failed=1.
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
  // Stopping may have begun during the last delivery, after the check in the loop. The counts
  // would then include a delivery that was cut off, so 503 is answered instead, even if some slots
  // already have the message.
  if (dispatcher.stopping()) return shuttingDown(response);
  logf("dispatcher: broadcast sent={} failed={}", sent, failed);
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.body = json::encodeLine(broadcastResult(sent, failed));
}

// Looks at neither the method nor the dispatcher, so a standby answers 200 as well.
void HandleHealthz(const ServerRequest&, ServerResponse& response) { response.status = 200; }

void notActing(ServerResponse& response) {
  // Also called after a handler has filled in a success, which this replaces. The header is in
  // seconds.
  textError(response, 503, "not the acting dispatcher");
  response.headers.set("Retry-After", "1");
}

std::map<std::string, slotState> storedSlotTable(const std::vector<SlotConfig>& slots,
                                                 const dispatcherState& state) {
  std::map<std::string, slotState> table;
  for (const SlotConfig& config : slots) {
    // Each configured slot gets an entry, stored or not. With slots a and b configured and a and c
    // stored, the table has a with its stored work, b with the defaults, and no c. The
    // configuration is the current one, not the stored copy.
    slotState& slot = table[config.Name] = slotState{.Config = config};
    auto stored = state.slots.find(config.Name);
    if (stored == state.slots.end()) continue;
    // Whatever is stored other than busy is shown as free, so no unknown status reaches the views.
    slot.Status = stored->second.Status == kStatusBusy ? kStatusBusy : kStatusFree;
    slot.AssignedIssue = stored->second.AssignedIssue;
    slot.AssignedRepo = stored->second.AssignedRepo;
    slot.AssignedAt = stored->second.AssignedAt;
    slot.OpenedPR = stored->second.OpenedPR;
  }
  return table;
}

Result<std::map<std::string, slotState>> shownSlots(const DispatcherSource& source,
                                                    std::size_t* queueLength) {
  // The pointer is asked for once and kept through the call, so a term that ends meanwhile cannot
  // destroy the dispatcher while its slots are read.
  if (auto dispatcher = source.acting()) return dispatcher->publishedSlots(queueLength);
  auto stored = source.stored();
  if (!stored) return fail(stored.error());
  // Nothing stored yet is not an error: the configured slots are shown with their defaults and a
  // queue length of 0.
  const dispatcherState state = stored->value_or(dispatcherState{});
  if (queueLength) *queueLength = state.queue.size();
  return storedSlotTable(source.slotConfigs(), state);
}

namespace {

// The views of a dispatcher that does not act: the stored state.
void viewStored(const DispatcherSource& source, bool slotsView, const ServerRequest& request,
                ServerResponse& response) {
  // The handlers check the method themselves, but this path goes round them and has to do it too.
  if (!methodIs(request, response, "GET")) return;
  auto stored = source.stored();
  if (!stored) {
    // The cause goes to the log only; the client gets a fixed text.
    logf("dispatcher: reading the stored state failed: {}", stored.error().message());
    return textError(response, 503, "stored state out of reach");
  }
  // When nothing has been saved yet, /queue shows the queue of a default state instead of failing.
  const dispatcherState state = stored->value_or(dispatcherState{});
  if (slotsView)
    return answerSlots(response, storedSlotTable(source.slotConfigs(), state), state.queue.size());
  jsonAnswer(response, json::toValue(state.queue));
}

}  // namespace

void registerRoutes(HttpServer& server, const DispatcherSource& source) {
  // Every route but /healthz demands the event token when one is set: besides the routes that change
  // the slot table or reach the slots, /slots and /queue show queued comments from private
  // repositories. /healthz answers probes and tells nothing else.
  const auto allowed = [&source](const ServerRequest& request, ServerResponse& response) {
    return allowEventSender(request, response, source.eventToken());
  };
  // Wraps a handler that needs the acting dispatcher. The inner lambda copies `allowed` and the
  // handler, because these locals are gone once registerRoutes() returns. The token is checked
  // first, so a sender without it does not learn whether this dispatcher acts.
  const auto acting = [&source, allowed](auto handler) {
    return [&source, allowed, handler](const ServerRequest& request, ServerResponse& response) {
      if (!allowed(request, response)) return;
      // The shared pointer keeps the dispatcher alive until the answer is complete, even if its
      // term ends during the request.
      auto dispatcher = source.acting();
      if (!dispatcher) return notActing(response);
      handler(*dispatcher, request, response);
      // What it did was not saved where the others can see it: its sender must try again.
      if (dispatcher->stateLost() && response.status < 300) notActing(response);
    };
  };
  // Wraps a view, which works in either role; slotsView picks what viewStored() shows when none
  // acts here. There is no stateLost() check, as a view changes nothing that would need saving.
  const auto view = [&source, allowed](auto handler, bool slotsView) {
    return [&source, allowed, handler, slotsView](const ServerRequest& request, ServerResponse& response) {
      if (!allowed(request, response)) return;
      if (auto dispatcher = source.acting()) return handler(*dispatcher, request, response);
      viewStored(source, slotsView, request, response);
    };
  };
  // Routes that read a body get the limit; those given 0 take none.
  server.handle("/wakeup", acting(HandleWakeup), kEventBodyLimit);
  server.handle("/slot/free", acting(HandleSlotFree), kEventBodyLimit);
  server.handle("/slot/opened-pr", acting(HandleSlotOpenedPR), kEventBodyLimit);
  server.handle("/slots", view(HandleSlots, true), 0);
  server.handle("/queue", view(HandleQueue, false), 0);
  server.handle("/broadcast", acting(HandleBroadcast), kEventBodyLimit);
  server.handle("/healthz", HandleHealthz, 0);
}

SoleDispatcher::SoleDispatcher(Dispatcher& dispatcher)
    : dispatcher_(&dispatcher, [](Dispatcher*) {}), slots_(dispatcher.slotConfigs()) {}

const std::string& SoleDispatcher::eventToken() const { return dispatcher_->eventToken(); }

}  // namespace korva::dispatcher
