#include "agent/wakeup_listener.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "core/event_token.h"
#include "core/events.h"
#include "core/metrics.h"
#include "core/token_fields.h"

namespace korva::agent {
namespace {

bool methodAllowed(const ServerRequest& request, ServerResponse& response, std::string_view method) {
  if (request.method == method) return true;
  textError(response, 405, "method not allowed");
  return false;
}

// The thought stream's view of a server stream: a failed write or a stopping server ends it.
class StreamSink : public ThoughtSink {
 public:
  explicit StreamSink(StreamWriter& writer) : writer_(writer) {}
  bool send(std::string_view bytes) override {
    if (!writer_.write(bytes)) failed_ = true;
    return !failed_;
  }
  bool gone() override { return failed_ || writer_.stopping() || writer_.clientGone(); }

 private:
  StreamWriter& writer_;
  bool failed_ = false;
};

}  // namespace

WakeupListener::WakeupListener(ListenerSettings settings, LineWriter wakeupOut, LineWriter err,
                               pendingQueue::TimeSource now)
    : settings_(std::move(settings)),
      thoughts_(settings_.transcriptPath, settings_.thoughtTiming),
      wakeupOut_(std::move(wakeupOut)),
      pending_(settings_.pendingTtl, std::move(now), settings_.journal),
      router_(settings_.eventPipe, settings_.onDispatch, std::move(err), settings_.journal),
      delivered_(settings_.delivered ? settings_.delivered : std::make_shared<DeliveryLedger>()) {}

void WakeupListener::restore(const std::vector<pendingJournal::Entry>& entries) {
  pending_.restore(entries);
  router_.resume(entries);
}

void WakeupListener::install(HttpServer& server) {
  // Sending work and draining the queued events (which may carry the slot's tokens) demand the event
  // token when one is set.
  server.handle(
      "/wakeup",
      [this](const ServerRequest& q, ServerResponse& r) {
        if (allowEventSender(q, r, settings_.eventToken)) HandleWakeup(q, r);
      },
      kWakeupBodyLimit);
  // The other paths take no body: whatever is sent is read and dropped.
  server.handle(
      "/pending",
      [this](const ServerRequest& q, ServerResponse& r) {
        if (allowEventSender(q, r, settings_.eventToken)) HandlePending(q, r);
      },
      0);
  server.handle(
      "/healthz", [this](const ServerRequest& q, ServerResponse& r) { HandleHealthz(q, r); }, 0);
  // The session's transcript is not for anyone on the network either.
  server.handle(
      "/thoughts",
      [this](const ServerRequest& q, ServerResponse& r) {
        if (allowEventSender(q, r, settings_.eventToken)) HandleThoughts(q, r);
      },
      0);
}

namespace {

void countEvent(const eventRecord& record, std::string_view outcome) {
  processMetrics()
      .counter("korva_wakeup_events_received_total", "Events the listener was sent, by outcome",
               {{"type", std::string(eventTypeLabel(record.event))}, {"outcome", std::string(outcome)}})
      .increment();
}

}  // namespace

bool WakeupListener::passesFilters(const std::string& eventType, const std::string& workflow) const {
  bool eventPasses = settings_.eventFilter.empty() || settings_.eventFilter.contains(eventType);
  bool workflowPasses =
      settings_.workflowFilter.empty() || workflow.empty() || settings_.workflowFilter.contains(workflow);
  return eventPasses && workflowPasses;
}

void WakeupListener::HandleWakeup(const ServerRequest& request, ServerResponse& response) {
  if (!methodAllowed(request, response, "POST")) return;
  // Only JSON is taken in, so that /pending can always serve the queue as one JSON array.
  eventRecord record = parseEventRecord(request.body);
  if (!record.isJson) return textError(response, 400, "event body is not valid JSON");
  response.status = 200;
  const LogScope scope{{"delivery", record.delivery},
                       {"repo", record.repo},
                       {"issue", record.issue ? std::to_string(record.issue) : ""},
                       {"slot", settings_.slot}};
  const std::string delivery = record.delivery.empty() ? "" : record.event + "/" + record.delivery;
  // A repeat (its sender did not hear that it arrived) has been surfaced already.
  if (delivered_->claim(delivery) == DeliveryLedger::Claim::repeat) return countEvent(record, "duplicate");
  const bool filtered = !passesFilters(record.event, record.workflow);
  countEvent(record, filtered ? "filtered" : "surfaced");
  surface(record, filtered);
  if (syncer_) syncer_->AddRoom(record.matrixRoomId);
  (void)delivered_->record(delivery);
}

void WakeupListener::surface(const eventRecord& record, bool filtered) {
  bool taken = false;
  if (!filtered) {
    // The session's log shows the record without the slot's tokens; only the on-dispatch command gets them.
    wakeupOut_("WAKEUP " + maskTokenFields(record.raw) + "\n");
    taken = router_.route(record) != routeOutcome::none;
  }
  // Before the sender is answered: the queue (and its journal) must hold what nobody took.
  pending_.Enqueue(record.raw, taken);
}

void WakeupListener::HandlePending(const ServerRequest& request, ServerResponse& response) {
  if (!methodAllowed(request, response, "GET")) return;
  auto drained = pending_.beginDrain();
  auto events = nlohmann::ordered_json::array();
  for (auto& record : drained.records) {
    // Anyone allowed to drain sees the work, not the slot's tokens.
    auto raw = json::RawJson::from(maskTokenFields(record));
    // Every queued body was checked to be JSON on arrival.
    if (raw) events.push_back(json::rawValue(*raw));
  }
  response.headers.set("Content-Type", "application/json");
  response.body = json::encodeLine(events);
  // The events leave the queue only once the client has the whole answer.
  response.onSent = [this, keys = std::move(drained.keys)](bool handedOver) {
    pending_.finishDrain(keys, handedOver);
  };
}

void WakeupListener::HandleHealthz(const ServerRequest&, ServerResponse& response) {
  if (settings_.slot.empty()) return;
  response.headers.set("Content-Type", "application/json");
  response.body = json::encodeLine(toJson(identityAnswer{.Slot = settings_.slot, .Status = "ok"}));
}

void WakeupListener::HandleThoughts(const ServerRequest&, ServerResponse& response) {
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-cache");
  response.headers.set("X-Accel-Buffering", "no");
  response.stream = [this](StreamWriter& writer) {
    StreamSink sink(writer);
    thoughts_.follow(sink);
  };
}

void WakeupListener::HandleMatrixMessage(const std::string& room, const std::string& sender,
                                         const std::string& text) {
  nlohmann::json event = {{"comment", text},
                          {"event", std::string(kEventMatrixMessage)},
                          {"matrix_room_id", room},
                          {"matrix_source", true},
                          {"user", sender}};
  eventRecord record{.raw = json::encode(event),
                     .isJson = true,
                     .event = std::string(kEventMatrixMessage),
                     .matrixRoomId = room,
                     .comment = text,
                     .user = sender};
  surface(record, false);
}

}  // namespace korva::agent
