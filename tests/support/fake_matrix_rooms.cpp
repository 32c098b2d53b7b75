// The room calls of the fake homeserver (see fake_matrix.h).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/fake_matrix.h"
#include "support/matrix_answers.h"

namespace korva::testing {
namespace {

constexpr std::string_view kClientApi = "/_matrix/client/v3/";
// Longest a held state read waits for its companions.
constexpr std::chrono::seconds kStateHoldLimit{5};

// Gives 0 to 15 for a hex digit in either letter case, and -1 for any other character, which
// decodeSegment takes as "not an escape".
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its %XX escapes decoded ("+" stays a plus in a path).
std::string decodeSegment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && hexDigit(segment[i + 1]) >= 0 &&
        hexDigit(segment[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(segment[i + 1]) * 16 + hexDigit(segment[i + 2]));
      // Skips the two digits; the loop's own increment steps past the percent sign.
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

// The segments of a raw path after the client API prefix, each decoded.
std::vector<std::string> apiSegments(std::string_view rawPath) {
  // The path must start with kClientApi, which serveRoomApi checks first. Splitting comes before
  // decoding so that an escaped slash (%2F) inside an ID or alias stays in its segment instead of
  // adding one and breaking the segment counts used for routing.
  std::vector<std::string> segments;
  for (auto piece : split(rawPath.substr(kClientApi.size()), "/")) segments.push_back(decodeSegment(piece));
  return segments;
}

// Looks at the leading '!' alone. On false the 400 answer is already written, so the caller must
// return without touching the response.
bool validRoomId(const std::string& roomId, ServerResponse& response) {
  if (roomId.starts_with('!')) return true;
  matrixError(response, 400, "M_INVALID_PARAM", fmt::format("'{}' is not a valid room ID", roomId));
  return false;
}

}  // namespace

void FakeMatrix::pushEventAt(const std::string& roomId, const std::string& type, const std::string& sender,
                             const std::string& contentJson, std::int64_t originServerTs) {
  {
    std::lock_guard lock(mu_);
    appendEvent(roomId, type, sender, contentJson, originServerTs);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a mutex
  // still held here.
  changed_.notify_all();
}

void FakeMatrix::setRoomName(const std::string& roomId, const std::string& name) {
  std::lock_guard lock(mu_);
  // A second call for the same room replaces the name. Until a name is set, serveState answers 404
  // for it.
  roomNames_[roomId] = name;
}

void FakeMatrix::forbidRoomState(const std::string& roomId) {
  std::lock_guard lock(mu_);
  // serveState looks this up after its waits, so it also applies to a read that is already being
  // held.
  forbiddenState_.insert(roomId);
}

void FakeMatrix::hangRoomState(const std::string& roomId) {
  std::lock_guard lock(mu_);
  // Looked up once, when a read arrives: reads already past that point are not caught, and a
  // caught one stays until closing_ is set.
  hungState_.insert(roomId);
}

void FakeMatrix::holdStateReadsUntilConcurrent(int n) {
  std::lock_guard lock(mu_);
  // Zero or less turns holding off. The target is compared with the highest count seen so far, so
  // a target that earlier reads already reached holds nothing.
  stateHoldTarget_ = n;
}

int FakeMatrix::maxStateReadsInFlight() const {
  std::lock_guard lock(mu_);
  return maxStateInFlight_;
}

void FakeMatrix::addAlias(const std::string& alias, const std::string& roomId) {
  std::lock_guard lock(mu_);
  aliases_[alias] = roomId;
}

void FakeMatrix::script(std::string method, std::string path, FakeResponse response) {
  // Goes straight to the HTTP server and touches none of the state under mu_.
  server_.on(std::move(method), std::move(path), std::move(response));
}

std::vector<FakeMatrix::SentMessage> FakeMatrix::sentMessages() const {
  // The lock covers the copy, so the caller gets a snapshot that later sends cannot change. Each
  // transaction ID appears once, however often it was sent.
  std::lock_guard lock(mu_);
  return sent_;
}

bool FakeMatrix::serveRoomApi(const ServerRequest& request, ServerResponse& response) {
  // A false return, here or further down, leaves the response untouched, so the caller is free to
  // answer the request in another way.
  if (!request.rawPath.starts_with(kClientApi)) return false;
  auto segments = apiSegments(request.rawPath);
  const std::string& method = request.method;
  if (method == "GET" && segments.size() == 1 && segments[0] == "joined_rooms") {
    // Locked in this branch only, because the serve functions called below take mu_ themselves.
    std::lock_guard lock(mu_);
    jsonAnswer(response, nlohmann::json{{"joined_rooms", joined_}}.dump());
    return true;
  }
  if (method == "GET" && segments.size() == 3 && segments[0] == "directory" && segments[1] == "room") {
    serveDirectory(segments[2], response);
    return true;
  }
  if (segments.size() < 3 || segments[0] != "rooms") return false;
  const std::string& roomId = segments[1];
  if (method == "PUT" && segments.size() == 5 && segments[2] == "send") {
    serveSend(roomId, segments[3], segments[4], request, response);
    return true;
  }
  if (method == "GET" && segments.size() == 3 && segments[2] == "messages") {
    serveMessages(roomId, request, response);
    return true;
  }
  // The state key must be present as a fifth segment even when it is empty, as it is for a room
  // name.
  if (method == "GET" && segments.size() == 5 && segments[2] == "state") {
    serveState(roomId, segments[3], segments[4], response);
    return true;
  }
  return false;
}

void FakeMatrix::serveSend(const std::string& roomId, const std::string& eventType, const std::string& txnId,
                           const ServerRequest& request, ServerResponse& response) {
  if (!validRoomId(roomId, response)) return;
  auto content = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  // Parsing reports bad input as a discarded value instead of throwing. Valid JSON that is not an
  // object, such as 5 or [], is refused as well.
  if (content.is_discarded() || !content.is_object()) {
    return matrixError(response, 400, "M_NOT_JSON", "Content not JSON.");
  }
  {
    std::lock_guard lock(mu_);
    // Checked before transactions_ is touched, so a refused send does not use up its transaction
    // ID and can be repeated once the room is joined.
    if (!joined_.contains(roomId)) {
      return matrixError(response, 403, "M_FORBIDDEN",
                         fmt::format("User {} not in room {}", userId_, roomId));
    }
    // A repeated transaction ID is the same event, sent once.
    auto& eventId = transactions_[txnId];
    // The lookup above inserts an empty string for an unseen ID, and that emptiness marks the
    // first send. If the first send with "t1" lands at position 7, it stores "$event7"; a repeat
    // finds that text, adds no event and no sent_ entry, and gets the same answer. The key is the
    // transaction ID alone, without the room.
    if (eventId.empty()) {
      auto position = appendEvent(roomId, eventType, userId_, content.dump(), std::nullopt);
      // Must keep the same form as the event_id built in serveMessages, so that a client can find
      // its own message in the history.
      eventId = fmt::format("$event{}", position);
      sent_.push_back({roomId, txnId, request.body});
    }
    jsonAnswer(response, nlohmann::json{{"event_id", eventId}}.dump());
  }
  changed_.notify_all();
}

void FakeMatrix::serveMessages(const std::string& roomId, const ServerRequest& request,
                               ServerResponse& response) {
  if (!validRoomId(roomId, response)) return;
  if (queryValue(request, "dir") != "b") {
    return matrixError(response, 400, "M_INVALID_PARAM", "this fake only pages backwards (dir=b)");
  }
  std::string limitText = queryValue(request, "limit");
  int limit = 10;
  if (!limitText.empty()) {
    auto [end, ec] = std::from_chars(limitText.data(), limitText.data() + limitText.size(), limit);
    // Both checks are needed: "abc" or a number too large for int sets ec, while "12x" parses as
    // 12 but stops before the end of the text.
    if (ec != std::errc() || end != limitText.data() + limitText.size()) {
      return matrixError(response, 400, "M_INVALID_PARAM", "limit must be an integer");
    }
  }
  std::lock_guard lock(mu_);
  if (!joined_.contains(roomId)) {
    return matrixError(response, 403, "M_FORBIDDEN", fmt::format("User {} not in room {}", userId_, roomId));
  }
  nlohmann::json chunk = nlohmann::json::array();
  // Walks from the newest event to the oldest and counts only events of this room towards the
  // limit. A limit of zero or below gives an empty chunk.
  for (auto event = events_.rbegin(); event != events_.rend() && static_cast<int>(chunk.size()) < limit;
       ++event) {
    if (event->roomId != roomId) continue;
    nlohmann::json item = {{"type", event->type},
                           {"sender", event->sender},
                           {"content", nlohmann::json::parse(event->contentJson)},
                           {"event_id", fmt::format("$event{}", event->position)},
                           {"room_id", roomId},
                           {"origin_server_ts", event->originServerTs}};
    // Every type other than a room message is presented as a state event with an empty key.
    if (event->type != "m.room.message") item["state_key"] = "";
    chunk.push_back(std::move(item));
  }
  jsonAnswer(response, nlohmann::json{{"chunk", chunk},
                                      {"start", fmt::format("s{}", position_)},
                                      {"end", fmt::format("s{}", position_ - static_cast<int>(chunk.size()))}}
                           .dump());
}

void FakeMatrix::serveState(const std::string& roomId, const std::string& eventType,
                            const std::string& stateKey, ServerResponse& response) {
  if (!validRoomId(roomId, response)) return;
  // A unique_lock, because the waits below must release mu_ to let other reads in. Without a wait
  // the lock is kept from the increment to the decrement, so reads that neither hang nor hold
  // never overlap in the count.
  std::unique_lock lock(mu_);
  ++stateInFlight_;
  maxStateInFlight_ = std::max(maxStateInFlight_, stateInFlight_);
  // Wakes the reads already held, since this arrival may have raised the peak to their target.
  changed_.notify_all();
  if (hungState_.contains(roomId)) changed_.wait(lock, [&] { return closing_; });
  if (stateHoldTarget_ > 0) {
    // Tests the peak and not the current count. With a target of 3, the third read raises the peak
    // to 3 and goes on, and the other two are still released even if it has left by the time they
    // wake. If the companions never come, the time limit lets the read continue and
    // maxStateReadsInFlight() shows the lower peak.
    changed_.wait_for(lock, kStateHoldLimit,
                      [&] { return closing_ || maxStateInFlight_ >= stateHoldTarget_; });
  }
  --stateInFlight_;
  // Comes before the name lookup, so a forbidden or unjoined room gets 403 whether or not it has a
  // name.
  if (forbiddenState_.contains(roomId) || !joined_.contains(roomId)) {
    return matrixError(
        response, 403, "M_FORBIDDEN",
        fmt::format("User {} not in room {}, and room previews are disabled", userId_, roomId));
  }
  auto name = roomNames_.find(roomId);
  if (eventType != "m.room.name" || !stateKey.empty() || name == roomNames_.end()) {
    return matrixError(response, 404, "M_NOT_FOUND", "Event not found.");
  }
  jsonAnswer(response, nlohmann::json{{"name", name->second}}.dump());
}

void FakeMatrix::serveDirectory(const std::string& alias, ServerResponse& response) {
  if (!alias.starts_with('#') || alias.find(':') == std::string::npos) {
    return matrixError(response, 400, "M_INVALID_PARAM", "Room alias invalid");
  }
  std::lock_guard lock(mu_);
  auto room = aliases_.find(alias);
  if (room == aliases_.end()) {
    return matrixError(response, 404, "M_NOT_FOUND", fmt::format("Room alias {} not found", alias));
  }
  // Cuts at the first colon, so "#ops:home:8448" gives "home:8448" with the port kept.
  auto server = alias.substr(alias.find(':') + 1);
  jsonAnswer(response, nlohmann::json{{"room_id", room->second}, {"servers", {server}}}.dump());
}

}  // namespace korva::testing
