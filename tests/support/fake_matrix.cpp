/*
 * Plays a homeserver for one account whose history is ordered by a single counter, position_.
 * Events and invitations each take the next position, and a since-token names the last position a
 * client has seen, so syncAnswer() returns what lies above it. serve() checks the access token,
 * then routes to whoami, sync, join or the room calls. Handlers and the test share state under
 * mu_, and changed_ wakes both held requests and the test's wait methods.
 */
#include "support/fake_matrix.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "support/matrix_answers.h"

namespace korva::testing {
namespace {

constexpr std::string_view kSyncPath = "/_matrix/client/v3/sync";
constexpr std::string_view kJoinPrefix = "/_matrix/client/v3/join/";
constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";
// Upper bound of a held sync, whatever the client asks for.
constexpr std::chrono::milliseconds kMaxLongPoll{30000};

// Positions travel as since-tokens "s<N>".
std::optional<std::int64_t> parsePosition(std::string_view token) {
  if (!token.starts_with('s')) return std::nullopt;
  std::int64_t position = 0;
  auto [end, ec] = std::from_chars(token.data() + 1, token.data() + token.size(), position);
  // Rejects trailing characters: s42 gives 42, while s, 42 and s4x give nothing.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return position;
}

}  // namespace

FakeMatrix::FakeMatrix(std::string userId, std::string token)
    : userId_(std::move(userId)), token_(std::move(token)) {
  server_.setHandler(
      [this](const ServerRequest& request, ServerResponse& response) { serve(request, response); });
}

FakeMatrix::~FakeMatrix() {
  {
    // The block ends before stop() because a released handler must take mu_ again to leave its
    // wait. Stopping here, with closing_ set, lets held requests finish while the members they use
    // still exist.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  server_.stop();
}

// Takes no position, so a sync with a since-token is not woken by it and does not list the room
// until an event arrives there; an initial sync does list it.
void FakeMatrix::joinRoom(const std::string& roomId) {
  std::lock_guard lock(mu_);
  joined_.insert(roomId);
}

void FakeMatrix::pushMessage(const std::string& roomId, const std::string& sender, const std::string& body,
                             const std::string& msgtype) {
  pushEvent(roomId, "m.room.message", sender, nlohmann::json{{"msgtype", msgtype}, {"body", body}}.dump());
}

void FakeMatrix::pushEvent(const std::string& roomId, const std::string& type, const std::string& sender,
                           const std::string& contentJson) {
  {
    std::lock_guard lock(mu_);
    appendEvent(roomId, type, sender, contentJson, std::nullopt);
  }
  changed_.notify_all();
}

std::int64_t FakeMatrix::appendEvent(const std::string& roomId, const std::string& type,
                                     const std::string& sender, const std::string& contentJson,
                                     std::optional<std::int64_t> originServerTs) {
  ++position_;
  // The default time rises with the position: an event at position 1 gets 1700000000001.
  events_.push_back(
      {position_, roomId, type, sender, contentJson, originServerTs.value_or(1700000000000 + position_)});
  joined_.insert(roomId);
  return position_;
}

void FakeMatrix::invite(const std::string& roomId) {
  {
    std::lock_guard lock(mu_);
    // A second invitation moves the room to a new position, so clients are told of it again.
    invites_[roomId] = ++position_;
  }
  changed_.notify_all();
}

void FakeMatrix::refuseJoin(const std::string& roomId) {
  std::lock_guard lock(mu_);
  refused_.insert(roomId);
}

void FakeMatrix::failSyncs(int n, int status, std::string body) {
  std::lock_guard lock(mu_);
  // Replaces what an earlier call left over; 0 cancels it. Failed syncs still count for
  // waitForSyncs().
  failuresLeft_ = n;
  failureStatus_ = status;
  failureBody_ = std::move(body);
}

std::set<std::string> FakeMatrix::joinedRooms() const {
  std::lock_guard lock(mu_);
  return joined_;
}

// Includes refused and held joins, as serveJoin() records the room before deciding.
std::vector<std::string> FakeMatrix::joinRequests() const {
  std::lock_guard lock(mu_);
  return joinRequests_;
}

std::vector<RecordedRequest> FakeMatrix::syncRequests() const {
  return server_.requestsTo("GET", std::string(kSyncPath));
}

bool FakeMatrix::waitForSyncs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return static_cast<size_t>(syncCount_) >= n; });
}

bool FakeMatrix::waitForLongPoll(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Compares with the current position: if a sync is held at 3 and a push moves position_ to 4,
  // the old entry no longer counts, even before its handler has woken.
  return changed_.wait_for(lock, timeout, [&] { return heldAt_.contains(position_); });
}

void FakeMatrix::serve(const ServerRequest& request, ServerResponse& response) {
  if (request.headers.get("Authorization") != "Bearer " + token_) {
    return matrixError(response, 401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
  }
  if (request.method == "GET" && request.path == kWhoamiPath) {
    return jsonAnswer(response, nlohmann::json{{"user_id", userId_}, {"device_id", "FAKEDEVICE"}}.dump());
  }
  if (request.method == "GET" && request.path == kSyncPath) return serveSync(request, response);
  if (request.method == "POST" && request.path.starts_with(kJoinPrefix)) return serveJoin(request, response);
  if (serveRoomApi(request, response)) return;
  matrixError(response, 404, "M_UNRECOGNIZED", "Unrecognized request");
}

void FakeMatrix::serveSync(const ServerRequest& request, ServerResponse& response) {
  std::unique_lock lock(mu_);
  ++syncCount_;
  changed_.notify_all();
  if (failuresLeft_ > 0) {
    --failuresLeft_;
    response.status = failureStatus_;
    response.body = failureBody_;
    return;
  }
  std::string sinceToken = queryValue(request, "since");
  if (sinceToken.empty()) return jsonAnswer(response, syncAnswer(std::nullopt));
  auto since = parsePosition(sinceToken);
  if (!since) return matrixError(response, 400, "M_INVALID_PARAM", "Invalid since token");

  std::int64_t timeoutMs = 0;
  std::string timeoutText = queryValue(request, "timeout");
  // Text that is no number leaves timeoutMs at 0, so the sync does not wait; below, negative
  // values become 0 and 60000 is cut to 30000.
  std::from_chars(timeoutText.data(), timeoutText.data() + timeoutText.size(), timeoutMs);
  auto timeout = std::min(std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)), kMaxLongPoll);

  // Announced before waiting so that waitForLongPoll() can see it. heldAt_ is a multiset because
  // two syncs may wait at the same position, and erasing by iterator removes just this one.
  auto held = heldAt_.insert(*since);
  changed_.notify_all();
  // The condition is tested before any waiting, so a client that is behind gets its answer without
  // delay. Running into the timeout is no error: the client gets an answer without news.
  changed_.wait_for(lock, timeout, [&] { return closing_ || changedSince(*since); });
  heldAt_.erase(held);
  jsonAnswer(response, syncAnswer(since));
}

void FakeMatrix::hangJoin(const std::string& roomId) {
  std::lock_guard lock(mu_);
  hungJoins_.insert(roomId);
}

void FakeMatrix::serveJoin(const ServerRequest& request, ServerResponse& response) {
  std::string roomId = request.path.substr(kJoinPrefix.size());
  std::unique_lock lock(mu_);
  joinRequests_.push_back(roomId);
  if (hungJoins_.contains(roomId)) changed_.wait(lock, [&] { return closing_; });
  // A refusal leaves the invitation in place. Otherwise the join succeeds even without an
  // invitation.
  if (refused_.contains(roomId)) {
    return matrixError(response, 403, "M_FORBIDDEN", "You are not invited to this room.");
  }
  invites_.erase(roomId);
  joined_.insert(roomId);
  jsonAnswer(response, nlohmann::json{{"room_id", roomId}}.dump());
}

bool FakeMatrix::changedSince(std::int64_t since) const { return position_ > since; }

std::string FakeMatrix::syncAnswer(std::optional<std::int64_t> since) const {
  auto isNew = [&](std::int64_t position) { return !since || position > *since; };
  nlohmann::json join = nlohmann::json::object();
  if (!since) {
    for (const auto& room : joined_) join[room]["timeline"]["events"] = nlohmann::json::array();
  }
  for (const auto& event : events_) {
    if (!isNew(event.position)) continue;
    auto content = nlohmann::json::parse(event.contentJson, nullptr, /*allow_exceptions=*/false);
    if (content.is_discarded()) {
      // Marks the running test as failed but goes on, so one bad event does not hold back the
      // rest.
      ADD_FAILURE() << "fake matrix: event content is not JSON: " << event.contentJson;
      continue;
    }
    join[event.roomId]["timeline"]["events"].push_back({{"type", event.type},
                                                        {"sender", event.sender},
                                                        {"content", content},
                                                        {"event_id", fmt::format("$event{}", event.position)},
                                                        {"origin_server_ts", event.originServerTs}});
  }
  nlohmann::json invite = nlohmann::json::object();
  for (const auto& [room, position] : invites_) {
    if (isNew(position)) invite[room] = {{"invite_state", {{"events", nlohmann::json::array()}}}};
  }
  // With events at 1 and 3 and an invitation at 2, since s1 returns the invitation and event 3,
  // and next_batch is s3. Because mu_ is held, no push can land between the selection and this
  // token and be skipped.
  nlohmann::json answer = {{"next_batch", fmt::format("s{}", position_)}};
  if (!join.empty()) answer["rooms"]["join"] = join;
  if (!invite.empty()) answer["rooms"]["invite"] = invite;
  return answer.dump();
}

}  // namespace korva::testing
