#include "core/events.h"

#include "base/json_any.h"

namespace korva {

LogScope eventLogScope(const wakeupEvent& event) {
  return LogScope{{"delivery", event.Delivery},
                  {"repo", event.Repo},
                  {"issue", event.Issue ? std::to_string(event.Issue) : ""}};
}

std::string_view eventTypeLabel(std::string_view type) {
  for (std::string_view known : {kEventIssueComment, kEventActionRun, kEventPullRequestClosed,
                                 kEventMatrixMessage, kEventDispatch, kEventStop, kEventBroadcast})
    if (type == known) return known;
  return "other";
}
namespace {

// A parsed value as a Go map[string]any holds it: objects keyed in ascending order, numbers as doubles.
nlohmann::json asGoValue(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    auto object = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) object[it.key()] = asGoValue(*it);
    return object;
  }
  if (value.is_array()) {
    auto array = nlohmann::json::array();
    for (const auto& element : value) array.push_back(asGoValue(element));
    return array;
  }
  if (value.is_number()) return value.get<double>();
  return nlohmann::json(value);
}

}  // namespace

nlohmann::ordered_json toJson(const wakeupEvent& event) {
  return json::Object()
      .field("event", event.Event)
      .field("repo", event.Repo)
      .omitEmpty("issue", event.Issue)
      .omitEmpty("title", event.Title)
      .omitEmpty("user", event.User)
      .omitEmpty("comment", event.Comment)
      .omitEmpty("branch", event.Branch)
      .omitEmpty("status", event.Status)
      .omitEmpty("matrix_room_id", event.MatrixRoomID)
      .omitEmpty("matrix_source", event.MatrixSource)
      .omitEmpty("delivery", event.Delivery)
      .build();
}

void readJson(json::Reader& reader, wakeupEvent& event) {
  reader.field("event", event.Event)
      .field("repo", event.Repo)
      .field("issue", event.Issue)
      .field("title", event.Title)
      .field("user", event.User)
      .field("comment", event.Comment)
      .field("branch", event.Branch)
      .field("status", event.Status)
      .field("matrix_room_id", event.MatrixRoomID)
      .field("matrix_source", event.MatrixSource)
      .field("delivery", event.Delivery);
}

nlohmann::ordered_json toJson(const queuedWork& work) {
  return json::Object().field("evt", work.Evt).field("intent", work.Intent).build();
}

void readJson(json::Reader& reader, queuedWork& work) {
  reader.field("evt", work.Evt).field("intent", work.Intent);
}

nlohmann::json dispatchMessage(std::string_view intent, const wakeupEvent& event,
                               const DispatchTarget& target) {
  nlohmann::json message = {
      {"dispatcher_url", target.dispatcherURL},
      {"event", kEventDispatch},
      {"intent", intent},
      {"issue", event.Issue},
      {"repo", event.Repo},
      {"slot_name", target.slotName},
      {"title", event.Title},
      {"user", event.User},
  };
  if (!target.slotToken.empty()) message["forgejo_token"] = target.slotToken;
  // Work from Matrix answers in its own room; other work in the slot's reply room, if it has one.
  const std::string& room = event.MatrixRoomID.empty() ? target.slotMatrixRoom : event.MatrixRoomID;
  if (!room.empty()) {
    message["matrix_room_id"] = room;
    if (!target.matrixBotToken.empty()) message["matrix_bot_token"] = target.matrixBotToken;
  }
  if (!event.MatrixRoomID.empty()) message["matrix_source"] = true;
  if (!event.Delivery.empty()) message["delivery"] = event.Delivery;
  return message;
}

nlohmann::json stopMessage(std::string_view repo, std::int64_t issue) {
  return {{"event", kEventStop}, {"issue", issue}, {"repo", repo}};
}

Result<std::string> broadcastMessage(std::string_view body) {
  auto parsed = json::parseAny(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return failf("json: a broadcast message must be a JSON object");
  nlohmann::json message = asGoValue(*parsed);
  if (!message.contains("event")) message["event"] = kEventBroadcast;
  return json::encode(message);
}

nlohmann::json broadcastResult(std::int64_t sent, std::int64_t failed) {
  return {{"failed", failed}, {"sent", sent}};
}

nlohmann::ordered_json toJson(const identityAnswer& answer) {
  return json::Object().field("slot", answer.Slot).field("status", answer.Status).build();
}

void readJson(json::Reader& reader, identityAnswer& answer) {
  reader.field("slot", answer.Slot).field("status", answer.Status);
}

nlohmann::ordered_json toJson(const slotFreeNotice& notice) {
  json::Object object;
  if (notice.Issue) object.field("issue", *notice.Issue);
  if (notice.Issue || !notice.Repo.empty()) object.field("repo", notice.Repo);
  return object.field("slot", notice.Slot).build();
}

void readJson(json::Reader& reader, slotFreeNotice& notice) {
  reader.field("slot", notice.Slot).field("issue", notice.Issue).field("repo", notice.Repo);
}

nlohmann::ordered_json toJson(const slotOpenedPRNotice& notice) {
  return json::Object().field("pr", notice.PR).field("slot", notice.Slot).build();
}

void readJson(json::Reader& reader, slotOpenedPRNotice& notice) {
  reader.field("pr", notice.PR).field("slot", notice.Slot);
}

}  // namespace korva
