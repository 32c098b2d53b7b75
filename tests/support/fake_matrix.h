// A stand-in Matrix homeserver for the sync loop: the client-server v3 paths whoami, sync (with since and a
// long poll that holds the request until something new happens or its timeout passes) and join, for one
// account with one access token. Every request is recorded.
//
// It also serves the room calls of the shell commands, routed on the path as sent so that a room travels
// as one escaped segment: send (PUT rooms/{roomId}/send/{eventType}/{txnId}, transaction IDs idempotent),
// messages (GET rooms/{roomId}/messages, dir=b, newest first), joined_rooms, state
// (GET rooms/{roomId}/state/{eventType}/{stateKey}) and the room directory (GET directory/room/{alias}).
// As on a real homeserver, the room calls take room IDs only ("!…"; anything else is 400 M_INVALID_PARAM)
// and refuse rooms the account has not joined with 403 M_FORBIDDEN.
//
//   FakeMatrix m;                        // user "@korva-bot:korva.internal", token "matrix-token"
//   m.joinRoom("!ops:korva.internal");   // already joined before the client starts
//   ... start a sync loop against m.url() with m.token() ...
//   m.waitForLongPoll();                 // the loop has finished its initial sync and is waiting
//   m.pushMessage("!ops:korva.internal", "@alice:korva.internal", "!claude fix the build");
//   m.invite("!new:korva.internal");     // shows up in the next sync; the loop joins it
//   m.joinedRooms();                     // {"!new:korva.internal", "!ops:korva.internal"}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace korva::testing {

class FakeMatrix {
 public:
  static constexpr const char* kDefaultUser = "@korva-bot:korva.internal";
  static constexpr const char* kDefaultToken = "matrix-token";

  // Requests without "Authorization: Bearer <token>" get 401 M_UNKNOWN_TOKEN.
  explicit FakeMatrix(std::string userId = kDefaultUser, std::string token = kDefaultToken);
  // Releases every waiting sync before the server stops.
  ~FakeMatrix();

  std::string url() const { return server_.url(); }
  const std::string& userId() const { return userId_; }
  const std::string& token() const { return token_; }

  // Marks the account as a member of the room without an invitation (it appears under "rooms"/"join").
  void joinRoom(const std::string& roomId);
  // Appends an m.room.message with this msgtype and body to the room's timeline; it reaches the next
  // sync (or, before the client's first sync, the initial sync's timeline). The room becomes joined.
  void pushMessage(const std::string& roomId, const std::string& sender, const std::string& body,
                   const std::string& msgtype = "m.text");
  // Appends any event: its type, sender and content (a JSON object written as text).
  void pushEvent(const std::string& roomId, const std::string& type, const std::string& sender,
                 const std::string& contentJson);
  // pushEvent with a chosen "origin_server_ts" (milliseconds since the Unix epoch).
  void pushEventAt(const std::string& roomId, const std::string& type, const std::string& sender,
                   const std::string& contentJson, std::int64_t originServerTs);
  // Invites the account to the room: listed under "rooms"/"invite" until it is joined.
  void invite(const std::string& roomId);
  // Joining this room answers 403 M_FORBIDDEN.
  void refuseJoin(const std::string& roomId);
  // Joining this room is held until the fake goes away (a homeserver that never answers).
  void hangJoin(const std::string& roomId);
  // The next n sync requests answer with this status and body instead.
  void failSyncs(int n, int status, std::string body);

  // Gives the room an m.room.name state event with this name.
  void setRoomName(const std::string& roomId, const std::string& name);
  // Reading the room's state answers 403 M_FORBIDDEN.
  void forbidRoomState(const std::string& roomId);
  // Reading the room's state is held until the fake goes away (a homeserver that never answers).
  void hangRoomState(const std::string& roomId);
  // Each state read is held until n of them are in flight at once (at most 5 seconds).
  void holdStateReadsUntilConcurrent(int n);
  // The most state reads that were in flight at once.
  int maxStateReadsInFlight() const;
  // The room directory maps the alias ("#name:server") to the room.
  void addAlias(const std::string& alias, const std::string& roomId);
  // Answers (method, decoded path) with this instead, before any other route (errors, broken bodies).
  void script(std::string method, std::string path, FakeResponse response);

  // A message stored through PUT …/send/…: the room, the transaction ID and the content as sent.
  struct SentMessage {
    std::string roomId;
    std::string transactionId;
    std::string contentJson;
  };
  std::vector<SentMessage> sentMessages() const;

  // Rooms the account is a member of, in ascending order.
  std::set<std::string> joinedRooms() const;
  // The rooms joined through POST /join, in order.
  std::vector<std::string> joinRequests() const;

  // Every request, and the sync requests alone.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> syncRequests() const;

  // True once at least n sync requests have arrived; false at the deadline.
  bool waitForSyncs(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // True once a sync with a since-token is being held with nothing new to answer, i.e. the client has
  // taken in everything pushed so far and is long-polling; false at the deadline.
  bool waitForLongPoll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Event {
    std::int64_t position;
    std::string roomId;
    std::string type;
    std::string sender;
    std::string contentJson;
    std::int64_t originServerTs;
  };

  void serve(const ServerRequest& request, ServerResponse& response);
  void serveSync(const ServerRequest& request, ServerResponse& response);
  void serveJoin(const ServerRequest& request, ServerResponse& response);
  // The room calls, routed on the raw path; false when the path is none of theirs.
  bool serveRoomApi(const ServerRequest& request, ServerResponse& response);
  void serveSend(const std::string& roomId, const std::string& eventType, const std::string& txnId,
                 const ServerRequest& request, ServerResponse& response);
  void serveMessages(const std::string& roomId, const ServerRequest& request, ServerResponse& response);
  void serveState(const std::string& roomId, const std::string& eventType, const std::string& stateKey,
                  ServerResponse& response);
  void serveDirectory(const std::string& alias, ServerResponse& response);
  // Appends an event and returns its position. mu_ held.
  std::int64_t appendEvent(const std::string& roomId, const std::string& type, const std::string& sender,
                           const std::string& contentJson, std::optional<std::int64_t> originServerTs);
  // The sync answer for everything after `since` (everything at all when since is absent). mu_ held.
  std::string syncAnswer(std::optional<std::int64_t> since) const;
  // Whether anything happened after position `since`. mu_ held.
  bool changedSince(std::int64_t since) const;

  std::string userId_;
  std::string token_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool closing_ = false;                             // guarded by mu_
  std::int64_t position_ = 0;                        // guarded by mu_; last event's position
  std::vector<Event> events_;                        // guarded by mu_
  std::map<std::string, std::int64_t> invites_;      // guarded by mu_; room → position
  std::set<std::string> joined_;                     // guarded by mu_
  std::set<std::string> refused_;                    // guarded by mu_
  std::set<std::string> hungJoins_;                  // guarded by mu_
  std::vector<std::string> joinRequests_;            // guarded by mu_
  int failuresLeft_ = 0;                             // guarded by mu_
  int failureStatus_ = 500;                          // guarded by mu_
  std::string failureBody_;                          // guarded by mu_
  int syncCount_ = 0;                                // guarded by mu_
  std::map<std::string, std::string> roomNames_;     // guarded by mu_
  std::set<std::string> forbiddenState_;             // guarded by mu_
  std::set<std::string> hungState_;                  // guarded by mu_
  int stateHoldTarget_ = 0;                          // guarded by mu_
  int stateInFlight_ = 0;                            // guarded by mu_
  int maxStateInFlight_ = 0;                         // guarded by mu_
  std::map<std::string, std::string> aliases_;       // guarded by mu_
  std::map<std::string, std::string> transactions_;  // guarded by mu_; transaction ID → event ID
  std::vector<SentMessage> sent_;                    // guarded by mu_
  std::multiset<std::int64_t> heldAt_;               // guarded by mu_; since-positions of held syncs
  // Last, so it stops before the state its handler uses goes away.
  FakeHttpServer server_;
};

}  // namespace korva::testing
