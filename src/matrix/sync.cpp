/*
 * Follows a Matrix account through long-poll syncs and passes other users' text messages to a
 * callback. matrixSyncer::Run drives it: it settles the own user ID, gets a starting since-token
 * from a saved checkpoint or an initial sync, then repeats sync, join invitations, deliver,
 * advance the token. Requests go through matrixSyncClient::doRequest, and answers are decoded into
 * private structs that mirror the JSON. The loop's state is one syncCheckpoint whose token moves
 * on only after a whole batch is delivered, so an interrupted batch can be fetched again.
 */
#include "matrix/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "base/time.h"

namespace korva::matrix {
namespace {

constexpr std::string_view kSyncPath = "/_matrix/client/v3/sync";
// Ends in "/" because joinRoom appends the escaped room ID as the last path segment.
constexpr std::string_view kJoinPath = "/_matrix/client/v3/join/";
constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";
constexpr std::string_view kJoinedRoomsPath = "/_matrix/client/v3/joined_rooms";

// These wrappers mirror the nesting rooms → join → room ID → timeline → events so the reader can
// descend it; parseSyncResponse then flattens them into matrixSyncResponse.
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
struct joinedRoomsAnswer {
  std::vector<std::string> JoinedRooms{};
};
struct errorAnswer {
  std::string Errcode{};
  std::int64_t RetryAfterMs = 0;
};

}  // namespace

// Content stays raw here because its shape depends on the event type; deliver decodes it only for
// events that pass its type and sender checks.
void readJson(json::Reader& reader, matrixRoomEvent& event) {
  reader.field("event_id", event.EventID)
      .field("type", event.Type)
      .field("sender", event.Sender)
      .field("content", event.Content);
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
void readJson(json::Reader& reader, joinedRoomsAnswer& answer) {
  reader.field("joined_rooms", answer.JoinedRooms);
}
void readJson(json::Reader& reader, errorAnswer& answer) {
  reader.field("errcode", answer.Errcode).field("retry_after_ms", answer.RetryAfterMs);
}

}  // namespace

nlohmann::ordered_json toJson(const syncCheckpoint& checkpoint) {
  auto value = json::Object()
                   .field("since", checkpoint.since)
                   .field("saved_at", formatRFC3339Nano(inUtc(checkpoint.savedAt)))
                   .build();
  if (!checkpoint.handled.empty()) value["handled"] = checkpoint.handled;
  return value;
}

Result<syncCheckpoint> checkpointFromJson(const nlohmann::ordered_json& value) {
  std::string since;
  // Held as raw JSON first, so that json::decodeTime alone judges the timestamp and its error is
  // the one returned.
  nlohmann::ordered_json savedAt;
  std::vector<std::string> handled;
  json::Reader reader(value);
  reader.field("since", since).field("saved_at", savedAt).field("handled", handled);
  if (auto status = reader.status(); !status) return fail(status.error());
  auto time = json::decodeTime(savedAt);
  if (!time) return fail(time.error());
  // The time is rebuilt from whole seconds plus the nanosecond remainder, so the fraction written
  // by toJson counts when resume works out the age.
  return syncCheckpoint{.since = std::move(since),
                        .savedAt = std::chrono::system_clock::time_point(time->utcSeconds) +
                                   std::chrono::nanoseconds(time->nanos),
                        .handled = std::move(handled)};
}

Result<matrixSyncResponse> parseSyncResponse(std::string_view body) {
  syncAnswer answer;
  if (auto decoded = json::decode(body, answer); !decoded) return fail(decoded.error());
  matrixSyncResponse response;
  response.NextBatch = std::move(answer.NextBatch);
  for (auto& [room, joined] : answer.Rooms.Join) response.Join[room] = std::move(joined.Timeline.Events);
  // Only the map's keys matter. Being a std::map, it yields the room IDs in sorted order, which is
  // the order acceptInvites joins them in.
  for (auto& [room, ignored] : answer.Rooms.Invite) response.Invite.push_back(room);
  return response;
}

Result<std::string> matrixSyncClient::doRequest(const std::string& method, const std::string& path,
                                                const QueryValues& query,
                                                const std::optional<std::string>& body, std::stop_token stop,
                                                HttpResponse* answer) const {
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
  // Copied before the status check and before the body is moved out below, so that a caller also
  // sees the status and body of a refused request. After a transport failure it is left untouched.
  if (answer) *answer = *response;
  if (response->status >= 300) {
    return failf("Matrix {} {}: HTTP {}: {}", method, path, response->status, trimSpace(response->body));
  }
  return std::move(response->body);
}

// An empty since-token leaves "since" out of the query, which makes this an initial sync.
// `failure` is filled only when the request itself fails; an answer that arrives but cannot be
// parsed leaves it alone, so Run treats that as an ordinary retry and not as a refused token.
Result<matrixSyncResponse> matrixSyncClient::sync(std::stop_token stop, const std::string& since,
                                                  syncFailure* failure) const {
  QueryValues query{{"timeout", std::to_string(kSyncLongPoll.count())}};
  if (!since.empty()) query.emplace_back("since", since);
  HttpResponse answer;
  auto body = doRequest("GET", std::string(kSyncPath), query, std::nullopt, std::move(stop), &answer);
  if (!body) {
    if (failure) {
      // The decode result is dropped because an error body need not be JSON; the HTTP status is
      // still reported then. A negative retry_after_ms is raised to 0, while 12000 becomes a
      // 12-second delay.
      errorAnswer error;
      (void)json::decode(answer.body, error);
      *failure =
          syncFailure{.status = answer.status,
                      .errcode = error.Errcode,
                      .retryAfter = std::chrono::milliseconds(std::max<std::int64_t>(error.RetryAfterMs, 0))};
    }
    return fail(body.error());
  }
  auto response = parseSyncResponse(*body);
  if (!response) return fail(wrapf(response.error(), "parsing sync response"));
  // Without it the next request could only go without a since-token, which replays history.
  if (response->NextBatch.empty()) return failf("parsing sync response: no next_batch");
  return response;
}

Status matrixSyncClient::joinRoom(const std::string& roomId, std::stop_token stop) const {
  auto body =
      doRequest("POST", std::string(kJoinPath) + pathSegmentEscape(roomId), {}, "{}", std::move(stop));
  if (!body) return fail(body.error());
  return {};
}

Result<std::vector<std::string>> matrixSyncClient::joinedRooms(std::stop_token stop) const {
  auto body = doRequest("GET", std::string(kJoinedRoomsPath), {}, std::nullopt, std::move(stop));
  if (!body) return fail(body.error());
  joinedRoomsAnswer answer;
  if (auto decoded = json::decode(*body, answer); !decoded) return fail(decoded.error());
  return std::move(answer.JoinedRooms);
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

// The rooms are a set, so adding one again, as a repeated initial sync does, changes nothing. The
// exclusive lock pairs with the shared one in shouldProcess, which reads on the loop's thread.
void matrixSyncer::AddRoom(const std::string& roomId) {
  if (roomId.empty()) return;
  std::unique_lock lock(mu);
  rooms.insert(roomId);
}

// Replaces an earlier list instead of adding to it. Neither this nor senderAllowed takes a lock,
// so a change while the loop is delivering would be a data race.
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

Result<std::string> matrixSyncer::initialSync(std::stop_token stop) {
  auto initial = client.sync(stop, "");
  if (!initial) return fail(initial.error());
  if (!watchAll) {
    // Only the room IDs are used; dropping the events here is what keeps history from reaching the
    // callback.
    for (const auto& [room, ignored] : initial->Join) AddRoom(room);
  }
  // The result can be ignored: if a stop cut this short, Run's loop condition sees the same stop
  // before another sync is sent.
  acceptInvites(initial->Invite, "matrix sync: accepting pending invite to {}", stop);
  log("matrix sync: initial sync complete, entering loop");
  return std::move(initial->NextBatch);
}

bool matrixSyncer::resume(std::stop_token stop) {
  if (!resumeFrom || resumeFrom->since.empty()) return false;
  auto age = std::chrono::system_clock::now() - resumeFrom->savedAt;
  // A negative age means the clock was set back since the save, so the age cannot be relied on.
  // With the one-hour limit, 59 minutes or exactly an hour resumes and 61 minutes does not.
  if (age < std::chrono::seconds(0) || age > kResumeLimit) return false;
  if (!watchAll) {
    // A sync with a since-token reports only rooms with news, so it cannot supply the full room
    // set. Without this list shouldProcess would reject messages from rooms joined in an earlier
    // run.
    auto joined = client.joinedRooms(stop);
    if (!joined) {
      log(fmt::format("matrix sync: listing joined rooms failed: {} — starting with a fresh initial sync",
                      joined.error().message()));
      return false;
    }
    for (const auto& room : *joined) AddRoom(room);
  }
  log(fmt::format("matrix sync: resuming from the position saved {} ago, entering loop",
                  formatDuration(std::chrono::duration_cast<std::chrono::seconds>(age))));
  return true;
}

Status matrixSyncer::Run(std::stop_token stop) {
  // deliver compares senders with this ID, so it must be known before the first batch; otherwise
  // the account's own messages would be handed back to the callback.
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

  // The batch being handled: its since-token and the messages of it already handed on.
  syncCheckpoint position;
  if (resume(stop)) {
    // Keeps the handled list along with the token: the same batch is fetched again and deliver
    // skips what was already handed on.
    position = *resumeFrom;
  } else {
    if (stop.stop_requested()) return {};
    // A failure of this first initial sync ends Run with an error, whereas the one inside the loop
    // is retried.
    auto initial = initialSync(stop);
    if (!initial) {
      // A stop during the initial sync is an ordinary end, not a start-up failure.
      if (stop.stop_requested()) return {};
      return fail(wrapf(initial.error(), "initial sync"));
    }
    position.since = std::move(*initial);
  }

  while (!stop.stop_requested()) {
    // sync rejects an answer without next_batch, so the token is empty here only after the reset
    // below.
    if (position.since.empty()) {
      // Starting over after a refused since-token: history is skipped as at start.
      auto initial = initialSync(stop);
      if (initial) {
        position = {.since = std::move(*initial)};
        continue;
      }
      if (stop.stop_requested()) break;
      if (!retryAfter(stop, initial.error(), retryDelay)) break;
      continue;
    }
    // Fresh for each request, so that a status left by an earlier failure cannot be mistaken for
    // this one's.
    syncFailure failure;
    auto answer = client.sync(stop, position.since, &failure);
    if (!answer) {
      if (stop.stop_requested()) break;
      if (failure.status == 400 || failure.errcode == "M_UNKNOWN_POS") {
        log(fmt::format("matrix sync: since-token refused: {} — starting over with a fresh initial sync",
                        answer.error().message()));
        position = {};
        continue;
      }
      // The longer delay wins: with retryDelay at 5000 ms, a request for 12000 waits 12 seconds
      // and one for 200 waits 5. The position is unchanged, so the same batch is asked for again.
      if (!retryAfter(stop, answer.error(), std::max(retryDelay, failure.retryAfter))) break;
      continue;
    }
    // Leaving here keeps the old token, so a resumed loop asks from before these invitations
    // again.
    if (!acceptInvites(answer->Invite, "matrix sync: accepting invite to {}", stop)) break;
    // A batch cut short by the stop goes on at the next start after its last message handed on.
    if (!deliver(*answer, position, stop)) break;
    // The new token lies past this batch, so its handled list is dropped with the old one. Saving
    // happens even after a batch without messages, which lets the callback record a recent time
    // while rooms are quiet.
    position = {.since = answer->NextBatch};
    if (saveCheckpoint) saveCheckpoint(position);
  }
  return {};
}

// A join that fails is logged and skipped without holding up the others, and that room is not
// added to the watched set. logFormat is filled in at run time and needs exactly one placeholder,
// for the room ID.
bool matrixSyncer::acceptInvites(const std::vector<std::string>& invited, std::string_view logFormat,
                                 std::stop_token stop) {
  for (const auto& room : invited) {
    if (stop.stop_requested()) return false;
    log(fmt::format(fmt::runtime(logFormat), room));
    if (auto joined = client.joinRoom(room, stop); !joined) {
      if (stop.stop_requested()) return false;
      log(fmt::format("matrix sync: join {} failed: {}", room, joined.error().message()));
      continue;
    }
    AddRoom(room);
  }
  return true;
}

// Rooms are taken in order of their IDs and events in timeline order within each. Events that fail
// a filter are skipped, so one malformed message does not end the batch.
bool matrixSyncer::deliver(const matrixSyncResponse& answer, syncCheckpoint& position, std::stop_token stop) {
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
      // Checked only once a message is due to be handed on: if the rest of the batch holds nothing
      // to deliver, it still counts as finished and the token advances.
      if (stop.stop_requested()) return false;
      // If the batch holds A, B and C and the checkpoint lists A and B, only C goes on. A message
      // without an event ID cannot be matched and is handed on.
      if (!event.EventID.empty() &&
          std::ranges::find(position.handled, event.EventID) != position.handled.end())
        continue;
      if (onMessage) onMessage(room, event.Sender, content.Body);
      if (event.EventID.empty() || !saveCheckpoint) continue;
      // Recorded only after the callback has returned, so a saved position never lists a message
      // that was not handed on.
      position.handled.push_back(event.EventID);
      saveCheckpoint(position);
    }
  }
  return true;
}

bool matrixSyncer::retryAfter(std::stop_token stop, const Error& error, std::chrono::milliseconds delay) {
  // The usual pause reads as the 5 seconds it is outside tests; a longer one asked for by the
  // homeserver is shown as it is.
  std::string shown = delay > retryDelay ? formatDuration(delay) : "5s";
  log(fmt::format("matrix sync: sync error: {} — retrying in {}", error.message(), shown));
  return pause(stop, delay);
}

bool matrixSyncer::pause(std::stop_token stop, std::chrono::milliseconds delay) {
  std::mutex waitMu;
  std::condition_variable_any wake;
  std::unique_lock lock(waitMu);
  // The predicate is constantly false and nothing notifies, so only the timeout or the stop token
  // ends the wait; a plain sleep would hold up a stop for the whole delay.
  wake.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace korva::matrix
