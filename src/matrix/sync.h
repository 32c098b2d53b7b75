// The Matrix follower both daemons embed: a minimal client-server (v3) client and a long-poll sync loop
// that joins the rooms it is invited to and hands each new plain-text message written by someone else to
// a callback. It never replays history: only messages that arrive after the loop's initial sync are
// delivered. A caller that saves the position after each handled message and batch (saveCheckpoint) and
// hands it back at the next start (resumeFrom) gets the messages sent meanwhile, when the position is
// recent, and none twice.
//
// Typical use (the loop runs on its own thread until the thread is asked to stop):
//
//   matrix::matrixSyncClient client{homeserver, token, HttpClient(env, {.timeout =
//   std::chrono::seconds(30)})}; auto syncer = matrix::newMatrixSyncer(client, "", /*watchAll=*/true,
//       [](const std::string& room, const std::string& sender, const std::string& text) { ... });
//   syncer->logf = [](std::string_view line) { logLine(line); };
//   std::jthread loop([&](std::stop_token stop) {
//     if (auto run = syncer->Run(stop); !run) logf("dispatcher: matrix sync exited: {}",
//     run.error().message());
//   });
//
// Stopping the thread (request_stop, or the jthread's destructor) ends Run promptly, also while a sync
// request is waiting on the homeserver's long poll.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "net/url.h"

namespace korva::matrix {

// One event of a room timeline. Of a message's content only "msgtype" and "body" are read later.
struct matrixRoomEvent {
  std::string EventID{};  // "event_id"
  std::string Type{};
  std::string Sender{};
  json::RawJson Content{};
};
void readJson(json::Reader& reader, matrixRoomEvent& event);

// The parts of a sync answer the loop reads.
struct matrixSyncResponse {
  std::string NextBatch{};                                     // "next_batch"
  std::map<std::string, std::vector<matrixRoomEvent>> Join{};  // "rooms"/"join": room ID → timeline events
  std::vector<std::string> Invite{};                           // "rooms"/"invite": room IDs, in answer order
};

// Reads a sync answer; an answer that is not JSON or holds a value of the wrong type is an error.
Result<matrixSyncResponse> parseSyncResponse(std::string_view body);

// Long-poll time the homeserver may hold a sync request, sent as "timeout".
inline constexpr std::chrono::milliseconds kSyncLongPoll{8000};
// A saved since-token older than this is not resumed: the loop starts with a fresh initial sync, so a
// long-stopped daemon does not flood its agents with old messages.
inline constexpr std::chrono::hours kResumeLimit{1};

// Where a loop had got to: the since-token of the batch it was on, when that was, and the messages of
// that batch already handed on (event IDs), which a resumed loop does not hand on again. After a whole
// batch the since-token is the next one and nothing is handled yet.
struct syncCheckpoint {
  std::string since;
  std::chrono::system_clock::time_point savedAt;
  std::vector<std::string> handled{};
};

// As JSON, {"since":"…","saved_at":"<RFC 3339>"} with "handled":["$…",…] after them when any: the
// listener's checkpoint file and the dispatcher's state file hold it this way.
nlohmann::ordered_json toJson(const syncCheckpoint& checkpoint);
Result<syncCheckpoint> checkpointFromJson(const nlohmann::ordered_json& value);

// What a failed sync said, for the loop to act on: the HTTP status (0: no answer) and the delay a
// rate-limited answer asks for.
struct syncFailure {
  int status = 0;
  std::string errcode;
  std::chrono::milliseconds retryAfter{0};
};

struct matrixSyncClient {
  std::string homeserver;  // base URL without a trailing "/"
  std::string token;       // access token, sent as "Authorization: Bearer <token>"
  HttpClient http;         // callers give it a 30-second limit per request

  // Sends one request to homeserver + path (query appended form-encoded, keys in ascending order) and
  // returns the answer body. A body, when given, goes with "Content-Type: application/json". Transport
  // failures are returned unchanged; a status of 300 or above fails with
  // "Matrix <method> <path>: HTTP <status>: <trimmed body>". A stop request ends a request in flight
  // (the error then reads as a transport failure).
  Result<std::string> doRequest(const std::string& method, const std::string& path, const QueryValues& query,
                                const std::optional<std::string>& body, std::stop_token stop = {},
                                HttpResponse* answer = nullptr) const;

  // GET /_matrix/client/v3/sync with "timeout" = "8000" and "since" when not empty.
  // An unreadable answer fails with "parsing sync response: <cause>".
  // A failure is described in `failure` when given.
  Result<matrixSyncResponse> sync(std::stop_token stop, const std::string& since,
                                  syncFailure* failure = nullptr) const;

  // POST /_matrix/client/v3/join/<room ID as one escaped path segment> with the body {}.
  Status joinRoom(const std::string& roomId, std::stop_token stop = {}) const;

  // GET /_matrix/client/v3/joined_rooms → "joined_rooms".
  Result<std::vector<std::string>> joinedRooms(std::stop_token stop = {}) const;

  // GET /_matrix/client/v3/account/whoami → "user_id"; abandoned when `stop` is requested.
  Result<std::string> whoami(std::stop_token stop = {}) const;
};

// Receives (room ID, sender user ID, message text) on the loop's thread, one message at a time.
using MessageCallback =
    std::function<void(const std::string& room, const std::string& sender, const std::string& text)>;
// Receives one finished log line ("matrix sync: …", no trailing newline).
using SyncLogger = std::function<void(std::string_view line)>;

class matrixSyncer {
 public:
  // Prefer newMatrixSyncer. Empty room set, no sender list, a logger that discards everything.
  matrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll, MessageCallback onMessage);
  matrixSyncer(const matrixSyncer&) = delete;
  matrixSyncer& operator=(const matrixSyncer&) = delete;

  // Watches the room from now on; an empty ID is ignored. Safe from any thread while Run runs.
  void AddRoom(const std::string& roomId);
  // Restricts delivery to these senders; an empty list lifts the restriction. Call before Run.
  void SetAllowedSenders(const std::vector<std::string>& senders);

  // True when no sender list is set (or it is empty), else membership.
  bool senderAllowed(const std::string& sender) const;
  // True when watchAll is set, else whether the room is watched.
  bool shouldProcess(const std::string& roomId) const;

  // Learns the own user ID when unknown ("whoami: <cause>" on failure; a stop meanwhile ends it
  // successfully), takes over the joined rooms and
  // pending invitations of an initial sync ("initial sync: <cause>" on failure) without delivering its
  // messages — or, with a recent resumeFrom, the joined rooms alone and goes on from that token — then
  // long-polls until `stop` is requested, retrying a failed sync after retryDelay (longer when the
  // homeserver asks for it). A since-token the homeserver refuses starts over with a fresh initial sync.
  // The stop ends every request in flight and is checked between invitations and between messages.
  // Returns success only when stopped.
  Status Run(std::stop_token stop);

  // The own user ID: given at construction or learned by Run (read it after Run has started).
  const std::string& ownUserId() const { return mxid; }

  // Set before Run and not changed afterwards.
  SyncLogger logf;
  // Pause after a failed sync; tests shorten it.
  std::chrono::milliseconds retryDelay{5000};
  // Set before Run: where to go on from, and what is told the position after each message handed on
  // and after each batch (savedAt is left for it to set).
  std::optional<syncCheckpoint> resumeFrom;
  std::function<void(const syncCheckpoint& position)> saveCheckpoint;

 private:
  // A fresh initial sync: rooms and invitations taken over, the timeline skipped; the next since-token.
  Result<std::string> initialSync(std::stop_token stop);
  // Whether resumeFrom is recent; then its rooms are taken over.
  bool resume(std::stop_token stop);
  // Both stop early (false) when `stop` is requested.
  bool acceptInvites(const std::vector<std::string>& rooms, std::string_view logFormat, std::stop_token stop);
  // Hands on the batch's messages that `position` does not list as handled, saving it after each.
  bool deliver(const matrixSyncResponse& answer, syncCheckpoint& position, std::stop_token stop);
  // Logs the failed sync and waits for the delay; false when stopped meanwhile.
  bool retryAfter(std::stop_token stop, const Error& error, std::chrono::milliseconds delay);
  // Waits for the delay; false when stopped meanwhile.
  bool pause(std::stop_token stop, std::chrono::milliseconds delay);
  void log(std::string line) const;

  matrixSyncClient client;
  std::string mxid;
  bool watchAll;
  mutable std::shared_mutex mu;
  std::set<std::string> rooms;  // guarded by mu
  std::optional<std::set<std::string>> allowedSenders;
  MessageCallback onMessage;
};

// A syncer for the client: own user ID (empty: learned at start), watch-all flag and message callback.
std::unique_ptr<matrixSyncer> newMatrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll,
                                              MessageCallback onMessage);

}  // namespace korva::matrix
