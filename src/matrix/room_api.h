// The room calls of the Matrix client-server API (v3) behind `matrix-send`, `matrix-read` and
// `matrix-rooms`: alias resolution, sending a text message, reading a room's recent events, the joined
// rooms and a room's name. Every request carries "Authorization: Bearer <token>"; a room travels as one
// escaped path segment, so "/" or "?" in it can never reach another endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"

namespace korva::matrix {

// Time limit of each command request; a room-name lookup has its own, shorter one.
inline constexpr std::chrono::seconds kRoomRequestTimeout{15};
inline constexpr std::chrono::seconds kRoomNameTimeout{10};

// Where the calls go and as whom.
struct matrixTarget {
  std::string homeserver;  // base URL, every trailing "/" removed
  std::string token;
};

// homeserver without its trailing "/" characters, with the token.
matrixTarget newMatrixTarget(std::string_view homeserver, std::string token);

// The path of a room: "/_matrix/client/v3/rooms/" + the room escaped as one path segment.
std::string roomPath(std::string_view room);

// One event of a room's history as the messages answer lists it.
struct roomEvent {
  std::string Sender{};
  std::string Type{};
  std::int64_t OriginServerTs = 0;  // milliseconds since the Unix epoch
  json::RawJson Content{};
};
void readJson(json::Reader& reader, roomEvent& event);

// A room ID for room: an alias ("#alias:server") is looked up in the room directory
// (GET /_matrix/client/v3/directory/room/<alias>); anything else is returned unchanged. An unknown alias
// fails with "room alias %q not found"; other failures are wrapped as "resolving room alias %q: <cause>".
Result<std::string> resolveRoom(const Environment& env, const matrixTarget& target, const std::string& room);

// PUTs {"body": body, "msgtype": "m.text"} to the room's send path under transactionId and returns the
// new event's ID.
Result<std::string> sendTextMessage(const Environment& env, const matrixTarget& target,
                                    const std::string& roomId, const std::string& body,
                                    const std::string& transactionId);

// The room's last `limit` events, newest first, as the homeserver lists them (dir=b).
Result<std::vector<roomEvent>> fetchRecentEvents(const Environment& env, const matrixTarget& target,
                                                 const std::string& roomId, int limit);

// The IDs of the rooms the account has joined, in answer order.
Result<std::vector<std::string>> fetchJoinedRooms(const Environment& env, const matrixTarget& target);

// The room's m.room.name, or empty when it cannot be read for any reason; never fails and says nothing.
std::string matrixRoomName(const Environment& env, const matrixTarget& target, const std::string& roomId);

}  // namespace korva::matrix
