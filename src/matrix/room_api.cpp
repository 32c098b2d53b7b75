/*
 * Sends requests to a Matrix homeserver and turns its JSON answers into plain values. Most calls
 * build a path, pass it to request, which adds the bearer token, and give the outcome to decoded,
 * which separates transport failures, HTTP errors and unreadable bodies. resolveRoom looks at the
 * raw response first, to single out an unknown alias, and matrixRoomName goes without decoded
 * because it reports no failures. Nothing is kept between calls; address and token travel in the
 * target.
 */
#include "matrix/room_api.h"

#include <fmt/format.h>

#include <optional>

#include "base/strings.h"
#include "net/http_client.h"
#include "net/url.h"

namespace korva::matrix {
namespace {

// Begins with "/" and ends without one, because it is put straight after a homeserver stripped of
// trailing slashes and is followed by "/" and the rest of the path.
constexpr std::string_view kClientApi = "/_matrix/client/v3";

// This and the similar structs below hold just the one field their caller needs; the readJson
// beside each ties the JSON key to the member.
struct sendAnswer {
  std::string EventID{};
};
void readJson(json::Reader& reader, sendAnswer& answer) { reader.field("event_id", answer.EventID); }

struct messagesAnswer {
  std::vector<roomEvent> Chunk{};
};
void readJson(json::Reader& reader, messagesAnswer& answer) { reader.field("chunk", answer.Chunk); }

struct joinedRoomsAnswer {
  std::vector<std::string> JoinedRooms{};
};
void readJson(json::Reader& reader, joinedRoomsAnswer& answer) {
  reader.field("joined_rooms", answer.JoinedRooms);
}

struct roomNameContent {
  std::string Name{};
};
void readJson(json::Reader& reader, roomNameContent& content) { reader.field("name", content.Name); }

struct directoryAnswer {
  std::string RoomID{};
};
void readJson(json::Reader& reader, directoryAnswer& answer) { reader.field("room_id", answer.RoomID); }

struct matrixError {
  std::string Errcode{};
};
void readJson(json::Reader& reader, matrixError& error) { reader.field("errcode", error.Errcode); }

// One request to homeserver + path; any status is an answer, transport failures are returned unchanged.
Result<HttpResponse> request(const Environment& env, const matrixTarget& target, std::string method,
                             const std::string& path, std::optional<std::string> body,
                             std::chrono::seconds timeout = kRoomRequestTimeout) {
  // The path is appended as it stands, so it must start with "/" and have its variable parts
  // escaped already.
  HttpRequest call{.method = std::move(method), .url = target.homeserver + path};
  call.headers.set("Authorization", "Bearer " + target.token);
  if (body) {
    call.headers.set("Content-Type", "application/json");
    call.body = std::move(body);
  }
  // Each call makes its own client with its own time limit. Threads that call this at the same
  // time, as the room-name workers do, therefore share no client here.
  return HttpClient(env, {.timeout = timeout}).send(call);
}

// The answer decoded into T when its status is below 300; "Matrix returned HTTP %d: %s" (body trimmed)
// otherwise, "parsing response: <cause>" when it does not decode.
template <class T>
Result<T> decoded(Result<HttpResponse> response) {
  if (!response) return fail(response.error());
  // The status is tested before decoding, because an error body can be JSON too and must not be
  // taken for an answer. A redirect status that gets this far is an error as well.
  if (response->status >= 300)
    return failf("Matrix returned HTTP {}: {}", response->status, trimSpace(response->body));
  T answer;
  if (auto status = json::decode(response->body, answer); !status)
    return fail(wrap(status.error(), "parsing response"));
  return answer;
}

// The directory's answer for an alias it does not know: 404 with the error code M_NOT_FOUND (a 404 from
// anything else, such as a proxy in front of the wrong URL, is reported as it is).
bool isUnknownAlias(const HttpResponse& response) {
  if (response.status != 404) return false;
  matrixError error;
  // A body that does not decode gives false, so such a 404 goes on to be reported as a plain HTTP
  // error.
  return json::decode(response.body, error) && error.Errcode == "M_NOT_FOUND";
}

}  // namespace

// Content stays raw because its shape depends on the event type; whoever handles the event decodes
// it for the types it knows.
void readJson(json::Reader& reader, roomEvent& event) {
  reader.field("sender", event.Sender)
      .field("type", event.Type)
      .field("origin_server_ts", event.OriginServerTs)
      .field("content", event.Content);
}

matrixTarget newMatrixTarget(std::string_view homeserver, std::string token) {
  while (homeserver.ends_with('/')) homeserver.remove_suffix(1);
  return {std::string(homeserver), std::move(token)};
}

std::string roomPath(std::string_view room) {
  return fmt::format("{}/rooms/{}", kClientApi, pathSegmentEscape(room));
}

Result<std::string> resolveRoom(const Environment& env, const matrixTarget& target, const std::string& room) {
  // Anything without a leading "#" is returned without a request, so a mistyped ID shows up only
  // in the call that uses it.
  if (!room.starts_with('#')) return room;
  auto response =
      request(env, target, "GET", fmt::format("{}/directory/room/{}", kClientApi, pathSegmentEscape(room)),
              std::nullopt);
  // Has to come before decoded, which takes the response over and would fold this case into its
  // general HTTP 404 message.
  if (response && isUnknownAlias(*response)) return failf("room alias {} not found", goQuote(room));
  auto answer = decoded<directoryAnswer>(std::move(response));
  // Without this check an empty ID would go on into the next room path. Setting the failure here
  // lets the line below wrap it like the others.
  if (answer && answer->RoomID.empty()) answer = fail(errorf("the directory answer names no room_id"));
  if (!answer) return fail(wrapf(answer.error(), "resolving room alias {}", goQuote(room)));
  return answer->RoomID;
}

// The homeserver treats a repeated PUT with the same transaction ID and token as a retry of the
// first, so a new message needs a new ID.
Result<std::string> sendTextMessage(const Environment& env, const matrixTarget& target,
                                    const std::string& roomId, const std::string& body,
                                    const std::string& transactionId) {
  auto message = json::encode(json::Object().field("body", body).field("msgtype", "m.text").build());
  auto path = fmt::format("{}/send/m.room.message/{}", roomPath(roomId), pathSegmentEscape(transactionId));
  auto answer = decoded<sendAnswer>(request(env, target, "PUT", path, std::move(message)));
  if (!answer) return fail(answer.error());
  return answer->EventID;
}

Result<std::vector<roomEvent>> fetchRecentEvents(const Environment& env, const matrixTarget& target,
                                                 const std::string& roomId, int limit) {
  // No starting point is sent, so the listing begins at the newest event. The limit counts events
  // of every type, not just messages.
  auto query = encodeQuery({{"dir", "b"}, {"limit", std::to_string(limit)}});
  auto answer = decoded<messagesAnswer>(
      request(env, target, "GET", fmt::format("{}/messages?{}", roomPath(roomId), query), std::nullopt));
  if (!answer) return fail(answer.error());
  // The explicit move is needed because a member of a local object would otherwise be copied on
  // return.
  return std::move(answer->Chunk);
}

Result<std::vector<std::string>> fetchJoinedRooms(const Environment& env, const matrixTarget& target) {
  auto answer = decoded<joinedRoomsAnswer>(
      request(env, target, "GET", fmt::format("{}/joined_rooms", kClientApi), std::nullopt));
  if (!answer) return fail(answer.error());
  return std::move(answer->JoinedRooms);
}

std::string matrixRoomName(const Environment& env, const matrixTarget& target, const std::string& roomId) {
  // The empty state key makes the path end in "/".
  auto response =
      request(env, target, "GET", roomPath(roomId) + "/state/m.room.name/", std::nullopt, kRoomNameTimeout);
  // A room without a name answers 404, so this is an ordinary outcome and not worth a message.
  if (!response || response->status != 200) return {};
  auto value = json::parse(response->body);
  if (!value || !value->is_object()) return {};
  roomNameContent content;
  if (!json::decodeValue(*value, content)) return {};
  return content.Name;
}

}  // namespace korva::matrix
