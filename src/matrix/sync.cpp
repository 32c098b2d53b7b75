#include "matrix/sync.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/strings.h"

namespace korva::matrix {
namespace {

constexpr std::string_view kSyncPath = "/_matrix/client/v3/sync";
constexpr std::string_view kJoinPath = "/_matrix/client/v3/join/";
constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";

struct roomTimeline {
  std::vector<matrixRoomEvent> Events{};
};
struct joinedRoom {
  roomTimeline Timeline{};
};
struct syncRooms {
  std::map<std::string, joinedRoom> Join{};
  // Invitation values are not read; RawJson takes any shape.
  std::map<std::string, json::RawJson> Invite{};
};
struct syncAnswer {
  std::string NextBatch{};
  syncRooms Rooms{};
};
struct messageContent {
  std::string Msgtype{};
  std::string Body{};
};
struct whoamiAnswer {
  std::string UserID{};
};

}  // namespace

void readJson(json::Reader& reader, matrixRoomEvent& event) {
  reader.field("type", event.Type).field("sender", event.Sender).field("content", event.Content);
}

namespace {

void readJson(json::Reader& reader, roomTimeline& timeline) { reader.field("events", timeline.Events); }
void readJson(json::Reader& reader, joinedRoom& room) { reader.field("timeline", room.Timeline); }
void readJson(json::Reader& reader, syncRooms& rooms) {
  reader.field("join", rooms.Join).field("invite", rooms.Invite);
}
void readJson(json::Reader& reader, syncAnswer& answer) {
  reader.field("next_batch", answer.NextBatch).field("rooms", answer.Rooms);
}
void readJson(json::Reader& reader, messageContent& content) {
  reader.field("msgtype", content.Msgtype).field("body", content.Body);
}
void readJson(json::Reader& reader, whoamiAnswer& answer) { reader.field("user_id", answer.UserID); }

}  // namespace

Result<matrixSyncResponse> parseSyncResponse(std::string_view body) {
  syncAnswer answer;
  if (auto decoded = json::decode(body, answer); !decoded) return fail(decoded.error());
  matrixSyncResponse response;
  response.NextBatch = std::move(answer.NextBatch);
  for (auto& [room, joined] : answer.Rooms.Join) response.Join[room] = std::move(joined.Timeline.Events);
  for (auto& [room, ignored] : answer.Rooms.Invite) response.Invite.push_back(room);
  return response;
}

Result<std::string> matrixSyncClient::doRequest(const std::string& method, const std::string& path,
                                                const QueryValues& query,
                                                const std::optional<std::string>& body,
                                                std::stop_token stop) const {
  HttpRequest request;
  request.method = method;
  request.url = homeserver + path;
  if (!query.empty()) request.url.append("?").append(encodeQuery(query));
  request.headers.add("Authorization", "Bearer " + token);
  if (body) {
    request.headers.add("Content-Type", "application/json");
    request.body = *body;
  }
  auto response = http.send(request, std::move(stop));
  if (!response) return fail(response.error());
  if (response->status >= 300) {
    return failf("Matrix {} {}: HTTP {}: {}", method, path, response->status, trimSpace(response->body));
  }
  return std::move(response->body);
}

Result<matrixSyncResponse> matrixSyncClient::sync(std::stop_token stop, const std::string& since) const {
  QueryValues query{{"timeout", std::to_string(kSyncLongPoll.count())}};
  if (!since.empty()) query.emplace_back("since", since);
  auto body = doRequest("GET", std::string(kSyncPath), query, std::nullopt, std::move(stop));
  if (!body) return fail(body.error());
  auto response = parseSyncResponse(*body);
  if (!response) return fail(wrapf(response.error(), "parsing sync response"));
  return response;
}

Status matrixSyncClient::joinRoom(const std::string& roomId) const {
  auto body = doRequest("POST", std::string(kJoinPath) + pathSegmentEscape(roomId), {}, "{}");
  if (!body) return fail(body.error());
  return {};
}

Result<std::string> matrixSyncClient::whoami(std::stop_token stop) const {
  auto body = doRequest("GET", std::string(kWhoamiPath), {}, std::nullopt, std::move(stop));
  if (!body) return fail(body.error());
  whoamiAnswer answer;
  if (auto decoded = json::decode(*body, answer); !decoded) return fail(decoded.error());
  return answer.UserID;
}

matrixSyncer::matrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll,
                           MessageCallback onMessage)
    : logf([](std::string_view) {}),
      client(std::move(client)),
      mxid(std::move(mxid)),
      watchAll(watchAll),
      onMessage(std::move(onMessage)) {}

std::unique_ptr<matrixSyncer> newMatrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll,
                                              MessageCallback onMessage) {
  return std::make_unique<matrixSyncer>(std::move(client), std::move(mxid), watchAll, std::move(onMessage));
}

void matrixSyncer::AddRoom(const std::string& roomId) {
  if (roomId.empty()) return;
  std::unique_lock lock(mu);
  rooms.insert(roomId);
}

void matrixSyncer::SetAllowedSenders(const std::vector<std::string>& senders) {
  if (senders.empty()) {
    allowedSenders.reset();
    return;
  }
  allowedSenders.emplace(senders.begin(), senders.end());
}

bool matrixSyncer::senderAllowed(const std::string& sender) const {
  return !allowedSenders || allowedSenders->empty() || allowedSenders->contains(sender);
}

bool matrixSyncer::shouldProcess(const std::string& roomId) const {
  if (watchAll) return true;
  std::shared_lock lock(mu);
  return rooms.contains(roomId);
}

void matrixSyncer::log(std::string line) const {
  if (logf) logf(line);
}

Status matrixSyncer::Run(std::stop_token stop) {
  if (mxid.empty()) {
    auto user = client.whoami(stop);
    if (!user) {
      // Stopping while the homeserver has not answered yet is an ordinary end.
      if (stop.stop_requested()) return {};
      return fail(wrapf(user.error(), "whoami"));
    }
    mxid = *user;
  }
  log(fmt::format("matrix sync: running as {}", mxid));

  auto initial = client.sync(stop, "");
  if (!initial) {
    // A stop during the initial sync is an ordinary end, not a start-up failure.
    if (stop.stop_requested()) return {};
    return fail(wrapf(initial.error(), "initial sync"));
  }
  std::string since = initial->NextBatch;
  if (!watchAll) {
    for (const auto& [room, ignored] : initial->Join) AddRoom(room);
  }
  acceptInvites(initial->Invite, "matrix sync: accepting pending invite to {}");
  log("matrix sync: initial sync complete, entering loop");

  while (!stop.stop_requested()) {
    auto answer = client.sync(stop, since);
    if (!answer) {
      if (stop.stop_requested()) break;
      log(fmt::format("matrix sync: sync error: {} — retrying in 5s", answer.error().message()));
      if (!pause(stop)) break;
      continue;
    }
    since = answer->NextBatch;
    acceptInvites(answer->Invite, "matrix sync: accepting invite to {}");
    deliver(*answer);
  }
  return {};
}

void matrixSyncer::acceptInvites(const std::vector<std::string>& invited, std::string_view logFormat) {
  for (const auto& room : invited) {
    log(fmt::format(fmt::runtime(logFormat), room));
    if (auto joined = client.joinRoom(room); !joined) {
      log(fmt::format("matrix sync: join {} failed: {}", room, joined.error().message()));
      continue;
    }
    AddRoom(room);
  }
}

void matrixSyncer::deliver(const matrixSyncResponse& answer) {
  for (const auto& [room, events] : answer.Join) {
    if (!shouldProcess(room)) continue;
    for (const auto& event : events) {
      if (event.Type != "m.room.message" || event.Sender == mxid) continue;
      if (!senderAllowed(event.Sender)) {
        log(fmt::format("matrix sync: dropping message from unlisted sender {}", event.Sender));
        continue;
      }
      messageContent content;
      if (!json::decode(event.Content.bytes(), content)) continue;
      if (content.Msgtype != "m.text" || content.Body.empty()) continue;
      if (onMessage) onMessage(room, event.Sender, content.Body);
    }
  }
}

bool matrixSyncer::pause(std::stop_token stop) {
  std::mutex waitMu;
  std::condition_variable_any wake;
  std::unique_lock lock(waitMu);
  wake.wait_for(lock, stop, retryDelay, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace korva::matrix
