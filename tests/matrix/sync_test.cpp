/*
 * Drives the Matrix sync loop against a fake homeserver and checks what it delivers, logs,
 * requests and saves. A run first learns its own identity if none was given, then does an initial
 * sync whose messages count as history, then long-polls with the token from the last answer. In
 * most tests the loop runs on its own thread while the test pushes events, and callbacks record
 * results under one mutex. Tests therefore wait for a delivery, a log line or the next long poll
 * before they compare; the last of these means that the previous batch is finished.
 */
#include "matrix/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/environment.h"
#include "support/fake_http_server.h"
#include "support/fake_matrix.h"
#include "support/wait.h"

namespace korva::matrix {
namespace {

using namespace std::chrono_literals;
using testing::FakeMatrix;
using testing::waitUntil;

constexpr const char* kBot = FakeMatrix::kDefaultUser;
constexpr const char* kAlice = "@alice:korva.internal";
constexpr const char* kMallory = "@mallory:korva.internal";
constexpr const char* kOps = "!ops:korva.internal";

struct Delivered {
  std::string room, sender, text;
  bool operator==(const Delivered&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print readable values when a
// comparison fails, so it has to stay in the same namespace as the type.
void PrintTo(const Delivered& d, std::ostream* os) { *os << d.room << " " << d.sender << " " << d.text; }

class MatrixSyncTest : public ::testing::Test {
 protected:
  // The 30-second limit must stay above the 8 seconds a long poll asks for, or a quiet room would
  // look like a timeout.
  matrixSyncClient client(const std::string& baseUrl, const std::string& token = FakeMatrix::kDefaultToken) {
    return {baseUrl, token, HttpClient(env, {.timeout = 30s})};
  }

  // With an empty mxid the loop asks the homeserver who it is. Both callbacks run on the loop's
  // thread while the test reads the same vectors, hence the lock in each. Options such as
  // retryDelay or the sender list are set on the result before it is started.
  std::unique_ptr<matrixSyncer> makeSyncer(std::string mxid = "", bool watchAll = true) {
    auto syncer =
        newMatrixSyncer(client(matrix.url()), std::move(mxid), watchAll,
                        [this](const std::string& room, const std::string& sender, const std::string& text) {
                          std::lock_guard lock(mu);
                          delivered.push_back({room, sender, text});
                        });
    syncer->logf = [this](std::string_view line) {
      std::lock_guard lock(mu);
      // The line arrives as a view, so its text is copied into a string that can outlive the call.
      logs.emplace_back(line);
    };
    return syncer;
  }

  // Runs the syncer's loop on its own thread until the test stops it or ends.
  void start(std::unique_ptr<matrixSyncer> s) {
    // Stored before the thread begins, because the thread reads this member. Any earlier loop must
    // have been joined by now, since the assignment destroys the syncer it was using.
    syncer = std::move(s);
    loop = std::jthread([this](std::stop_token stop) {
      // Runs without holding mu: the callbacks lock it from inside Run, and a second lock on the
      // same thread would deadlock.
      auto run = syncer->Run(stop);
      std::lock_guard lock(mu);
      result = run;
      // Set together with the result under one lock, so a test that sees true can also read the
      // final result. Nothing sets it back when another loop is started.
      finished = true;
    });
  }

  // Starts a watch-all loop and waits until it has taken in the initial sync and is long-polling.
  void startAndWait(std::unique_ptr<matrixSyncer> s) {
    // A message pushed before the long poll is reached could be taken in by the initial sync and
    // count as history, so tests push theirs after this returns.
    start(std::move(s));
    ASSERT_TRUE(matrix.waitForLongPoll());
  }

  // Returns a copy, so that tests can compare it without holding the lock while the loop goes on
  // adding.
  std::vector<Delivered> deliveredMessages() {
    std::lock_guard lock(mu);
    return delivered;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }
  // Returns as soon as at least n have arrived. Surplus deliveries do not make it fail, which is
  // why tests compare the full list afterwards.
  bool waitForDelivered(size_t n) {
    return waitUntil([&] { return deliveredMessages().size() >= n; });
  }
  bool waitForLog(const std::string& line) {
    return waitUntil([&] {
      auto lines = logLines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  bool hasFinished() {
    std::lock_guard lock(mu);
    return finished;
  }

  MapEnvironment env;
  FakeMatrix matrix;
  std::mutex mu;
  std::vector<Delivered> delivered;  // guarded by mu
  std::vector<std::string> logs;     // guarded by mu
  Status result;                     // guarded by mu
  bool finished = false;             // guarded by mu
  // Kept here and not inside the thread, so that a test can call AddRoom while the loop is
  // running.
  std::unique_ptr<matrixSyncer> syncer;
  // Last, so the loop is stopped and joined before what it uses goes away.
  std::jthread loop;
};

// The message written before the start moves the fake's token to s1. The first sync has no since
// parameter, the second asks from s1, and the new message moves the third to s2.
TEST_F(MatrixSyncTest, DeliversOnlyMessagesThatArriveAfterTheInitialSync) {
  matrix.pushMessage(kOps, kAlice, "written before the start");
  startAndWait(makeSyncer());

  matrix.pushMessage(kOps, kAlice, "!claude fix the build");
  ASSERT_TRUE(waitForDelivered(1));
  // Delivery happens in the middle of a batch. Waiting for the next poll makes sure that the third
  // request has been made before the requests are counted.
  ASSERT_TRUE(matrix.waitForLongPoll());

  EXPECT_EQ(deliveredMessages(), (std::vector<Delivered>{{kOps, kAlice, "!claude fix the build"}}));
  EXPECT_EQ(logLines(), (std::vector<std::string>{fmt::format("matrix sync: running as {}", kBot),
                                                  "matrix sync: initial sync complete, entering loop"}));
  auto syncs = matrix.syncRequests();
  ASSERT_GE(syncs.size(), 3u);
  EXPECT_EQ(syncs[0].rawQuery, "timeout=8000");
  EXPECT_EQ(syncs[1].rawQuery, "since=s1&timeout=8000");
  EXPECT_EQ(syncs[2].rawQuery, "since=s2&timeout=8000");
  for (const auto& request : matrix.requests()) {
    EXPECT_EQ(request.headers.get("Authorization"), "Bearer matrix-token");
    EXPECT_FALSE(request.headers.has("Content-Type"));
  }
  // The identity was unknown, so the loop asked for it first.
  EXPECT_EQ(matrix.requests().front().path, "/_matrix/client/v3/account/whoami");
}

// Skipping its own messages keeps the bot from answering itself. Other message types, an empty
// body, encrypted events and malformed content are passed over as well, without ending the loop or
// adding a log line.
TEST_F(MatrixSyncTest, SkipsOwnAndNonTextMessagesSilently) {
  startAndWait(makeSyncer());

  matrix.pushMessage(kOps, kBot, "my own reply");
  matrix.pushMessage(kOps, kAlice, "a notice", "m.notice");
  matrix.pushMessage(kOps, kAlice, "waves", "m.emote");
  matrix.pushMessage(kOps, kAlice, "");
  matrix.pushEvent(kOps, "m.room.encrypted", kAlice, R"({"algorithm":"m.megolm.v1.aes-sha2"})");
  matrix.pushEvent(kOps, "m.room.message", kAlice, R"("not an object")");
  matrix.pushEvent(kOps, "m.room.message", kAlice, R"({"msgtype":"m.text","body":42})");
  // Events in one room keep their order, so once this one is delivered all those before it have
  // been judged.
  matrix.pushMessage(kOps, kAlice, "last");
  ASSERT_TRUE(waitForDelivered(1));
  ASSERT_TRUE(matrix.waitForLongPoll());

  EXPECT_EQ(deliveredMessages(), (std::vector<Delivered>{{kOps, kAlice, "last"}}));
  EXPECT_EQ(logLines().size(), 2u) << "only the start-up lines";
}

// Mallory's notice is logged as dropped too, although a notice would otherwise be skipped in
// silence. The sender is therefore checked before the message type, which gives two log lines.
TEST_F(MatrixSyncTest, DropsAndLogsMessagesFromUnlistedSenders) {
  auto s = makeSyncer();
  s->SetAllowedSenders({kAlice});
  startAndWait(std::move(s));

  matrix.pushMessage(kOps, kMallory, "!claude rm -rf");
  matrix.pushMessage(kOps, kMallory, "a notice", "m.notice");
  matrix.pushMessage(kOps, kAlice, "!claude hello");
  ASSERT_TRUE(waitForDelivered(1));
  ASSERT_TRUE(matrix.waitForLongPoll());

  EXPECT_EQ(deliveredMessages(), (std::vector<Delivered>{{kOps, kAlice, "!claude hello"}}));
  auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       fmt::format("matrix sync: dropping message from unlisted sender {}", kMallory)),
            2);
}

// Asks the two filters directly, without a running loop.
TEST_F(MatrixSyncTest, SenderListAndWatchedRooms) {
  auto s = makeSyncer(kBot, /*watchAll=*/false);
  EXPECT_TRUE(s->senderAllowed(kMallory)) << "no list: everyone";
  s->SetAllowedSenders({kAlice, "@bob:korva.internal"});
  EXPECT_TRUE(s->senderAllowed(kAlice));
  EXPECT_FALSE(s->senderAllowed(kMallory));
  s->SetAllowedSenders({});
  EXPECT_TRUE(s->senderAllowed(kMallory)) << "an empty list lifts the restriction";

  EXPECT_FALSE(s->shouldProcess(kOps));
  // An empty room id must not work as a wildcard: the other room below is still refused after this
  // call.
  s->AddRoom("");
  s->AddRoom(kOps);
  EXPECT_TRUE(s->shouldProcess(kOps));
  EXPECT_FALSE(s->shouldProcess("!other:korva.internal"));
  EXPECT_TRUE(makeSyncer(kBot, /*watchAll=*/true)->shouldProcess("!other:korva.internal"));
}

// Rooms found in the initial sync are watched by themselves, and AddRoom extends that set while
// the loop is running. The added room is registered before its message is pushed, or the message
// could pass by unwatched.
TEST_F(MatrixSyncTest, WithoutWatchAllOnlyWatchedRoomsAreDelivered) {
  matrix.joinRoom(kOps);
  startAndWait(makeSyncer("", /*watchAll=*/false));

  matrix.pushMessage("!elsewhere:korva.internal", kAlice, "not watched");
  syncer->AddRoom("!added:korva.internal");
  matrix.pushMessage("!added:korva.internal", kAlice, "added later");
  matrix.pushMessage(kOps, kAlice, "joined at start");
  ASSERT_TRUE(waitForDelivered(2));
  ASSERT_TRUE(matrix.waitForLongPoll());

  auto got = deliveredMessages();
  // The two messages may come in one batch or in two, and nothing fixes the order between rooms,
  // so the result is sorted first.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.room < b.room; });
  EXPECT_EQ(got, (std::vector<Delivered>{{"!added:korva.internal", kAlice, "added later"},
                                         {kOps, kAlice, "joined at start"}}));
}

// An invitation already waiting at the start is accepted during the initial sync, and a later one
// from within the loop. The log wording differs between the two. Messages from both rooms must
// then arrive even though watch-all is off.
TEST_F(MatrixSyncTest, JoinsInvitationsAndWatchesTheirRooms) {
  matrix.invite("!pending:korva.internal");
  startAndWait(makeSyncer("", /*watchAll=*/false));

  matrix.invite("!new:korva.internal");
  ASSERT_TRUE(waitForLog("matrix sync: accepting invite to !new:korva.internal"));
  // The log line tells that an invitation was seen, not that the join is done. The next long poll
  // starts after the join, so messages pushed from here on find the room watched.
  ASSERT_TRUE(matrix.waitForLongPoll());
  matrix.pushMessage("!pending:korva.internal", kAlice, "one");
  matrix.pushMessage("!new:korva.internal", kAlice, "two");
  ASSERT_TRUE(waitForDelivered(2));

  EXPECT_EQ(matrix.joinRequests(),
            (std::vector<std::string>{"!pending:korva.internal", "!new:korva.internal"}));
  EXPECT_EQ(matrix.joinedRooms(), (std::set<std::string>{"!new:korva.internal", "!pending:korva.internal"}));
  auto lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "matrix sync: accepting pending invite to !pending:korva.internal");
  EXPECT_EQ(lines[2], "matrix sync: initial sync complete, entering loop");
  auto joins = matrix.requests();
  // The first POST is the first join, since the syncs and the identity lookup are GET requests. It
  // carries an empty JSON object as its body.
  auto join = std::find_if(joins.begin(), joins.end(), [](auto& r) { return r.method == "POST"; });
  ASSERT_NE(join, joins.end());
  EXPECT_EQ(join->body, "{}");
  EXPECT_EQ(join->headers.get("Content-Type"), "application/json");
}

// The log names the room as it is but the path in its escaped form, with "/" as %2F and ";" as
// %3B. The doubled braces in the expected text are how fmt writes a single brace.
TEST_F(MatrixSyncTest, FailedJoinIsLoggedWithTheEscapedPathAndTheRoomIsNotWatched) {
  const std::string room = "!a/b;c:korva.internal";
  matrix.refuseJoin(room);
  startAndWait(makeSyncer("", /*watchAll=*/false));

  matrix.invite(room);
  ASSERT_TRUE(
      waitForLog(fmt::format("matrix sync: join {} failed: Matrix POST "
                             "/_matrix/client/v3/join/%21a%2Fb%3Bc:korva.internal: HTTP 403: "
                             R"({{"errcode":"M_FORBIDDEN","error":"You are not invited to this room."}})",
                             room)));
  ASSERT_TRUE(matrix.waitForLongPoll());
  matrix.pushMessage(room, kAlice, "ignored");
  matrix.pushMessage(kOps, kAlice, "also ignored");
  // An absent message cannot be waited for, so a room that is watched gets a message after the
  // ignored ones. Once it has arrived and the loop is polling again, the others have had their
  // chance.
  syncer->AddRoom("!probe:korva.internal");
  matrix.pushMessage("!probe:korva.internal", kAlice, "probe");
  ASSERT_TRUE(waitForDelivered(1));
  ASSERT_TRUE(matrix.waitForLongPoll());

  EXPECT_EQ(deliveredMessages(), (std::vector<Delivered>{{"!probe:korva.internal", kAlice, "probe"}}));
}

// Moving the token on after a failure would lose messages. Nothing was pushed before the start, so
// the loop first polls from s0. "First" moves it to s1, the request from s1 fails, and the fourth
// request asks from s1 again.
TEST_F(MatrixSyncTest, RetriesAFailedSyncWithTheSameSinceToken) {
  auto s = makeSyncer();
  // Shortened so that the test does not sit through the usual 5-second pause.
  s->retryDelay = 20ms;
  startAndWait(std::move(s));

  matrix.failSyncs(1, 500, "  boom\n");
  matrix.pushMessage(kOps, kAlice, "first");  // answers the held sync; the next one fails
  ASSERT_TRUE(waitForDelivered(1));
  ASSERT_TRUE(matrix.waitForLongPoll());
  matrix.pushMessage(kOps, kAlice, "second");
  ASSERT_TRUE(waitForDelivered(2));

  auto lines = logLines();
  EXPECT_EQ(
      std::count(
          lines.begin(), lines.end(),
          "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: boom — retrying in 5s"),
      1);
  auto syncs = matrix.syncRequests();
  ASSERT_GE(syncs.size(), 4u);
  EXPECT_EQ(syncs[2].rawQuery, "since=s1&timeout=8000");  // failed
  EXPECT_EQ(syncs[3].rawQuery, "since=s1&timeout=8000");  // retried
}

// A requested stop is a normal end, so the result must be a success although a request was cut
// off.
TEST_F(MatrixSyncTest, StopEndsAHangingLongPollPromptly) {
  startAndWait(makeSyncer());

  // This asks for the stop without joining. The test can then measure how long the loop takes,
  // where a join would just block.
  loop.request_stop();

  // Well inside the 8-second long poll the homeserver would otherwise hold.
  ASSERT_TRUE(waitUntil([&] { return hasFinished(); }, 3s));
  std::lock_guard lock(mu);
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(MatrixSyncTest, StopEndsTheRetryPausePromptly) {
  startAndWait(makeSyncer());  // the pause keeps its 5 seconds

  // Far more failures than the test can use up, so a retry could not succeed and carry the loop
  // out of its pauses.
  matrix.failSyncs(1000, 502, "bad gateway");
  matrix.pushMessage(kOps, kAlice, "wake up");
  // The line is logged on the way into the pause. Stopping before it appears could end a request
  // instead, which is a different path.
  ASSERT_TRUE(waitForLog(
      "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 502: bad gateway — retrying in 5s"));
  loop.request_stop();

  // Three seconds is less than the 5-second pause, so a loop that slept it out would fail here.
  ASSERT_TRUE(waitUntil([&] { return hasFinished(); }, 3s));
  std::lock_guard lock(mu);
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(MatrixSyncTest, StopEndsAnUnansweredWhoamiPromptly) {
  testing::FakeHttpServer silent;
  std::mutex releaseMu;
  std::condition_variable releaseCv;
  bool released = false;
  // Accepts the request but holds the answer back until the test releases it.
  silent.setHandler([&](const ServerRequest&, ServerResponse&) {
    std::unique_lock lock(releaseMu);
    releaseCv.wait(lock, [&] { return released; });
  });
  // Uses plain start, because this loop talks to the silent server and the fixture's homeserver
  // would wait in vain for a long poll. The message callback can be null since no message is
  // delivered.
  start(newMatrixSyncer(client(silent.url()), "", true, nullptr));
  ASSERT_TRUE(silent.waitForRequests(1));

  loop.request_stop();

  // Well inside the client's 30-second limit.
  bool ended = waitUntil([&] { return hasFinished(); }, 3s);
  {
    std::lock_guard lock(releaseMu);
    released = true;
  }
  // The handler is released before the outcome is asserted. A failed ASSERT_TRUE returns from the
  // test at once and would leave the handler waiting.
  releaseCv.notify_all();
  ASSERT_TRUE(ended);
  std::lock_guard lock(mu);
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(silent.requests()[0].path, "/_matrix/client/v3/account/whoami");
}

// Runs on the test's own thread with an empty stop token, so it depends on Run returning by
// itself. The "whoami: " prefix tells which step failed.
TEST_F(MatrixSyncTest, WhoamiFailureEndsRun) {
  auto s = newMatrixSyncer(client(matrix.url(), "wrong-token"), "", true, nullptr);

  auto run = s->Run({});

  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), R"(whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: )"
                                   R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})");
}

// Failures are retried once the loop is under way, but not here, so that a wrong address or token
// shows at once. Just one failure is set up: a second attempt would succeed, and Run would go on
// polling without a way to be stopped.
TEST_F(MatrixSyncTest, InitialSyncFailureEndsRunWithoutRetry) {
  matrix.failSyncs(1, 502, "bad gateway\n");
  auto s = newMatrixSyncer(client(matrix.url()), kBot, true, nullptr);

  auto run = s->Run({});

  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 502: bad gateway");
  // A known identity is not asked for, and the initial sync is tried once.
  auto requests = matrix.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/_matrix/client/v3/sync");
}

// The answer is valid JSON, but its next_batch is a number where a string is needed. Calling sync
// directly returns the parse error without the loop's logging and retries.
TEST_F(MatrixSyncTest, UndecodableSyncAnswerIsAnError) {
  testing::FakeHttpServer server;
  server.on("GET", "/_matrix/client/v3/sync", testing::jsonResponse(200, R"({"next_batch":5})"));
  auto answer = client(server.url()).sync({}, "");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message().starts_with("parsing sync response: ")) << answer.error().message();
}

// An answer with status 200 but no token counts as a failed sync. Taking the missing token as an
// empty one would make the next request an initial sync, and messages in it would be treated as
// history and lost.
TEST_F(MatrixSyncTest, AnswerWithoutNextBatchKeepsTheSinceToken) {
  matrix.joinRoom(kOps);
  matrix.pushMessage(kOps, kAlice, "history");
  auto s = makeSyncer();
  s->retryDelay = 20ms;
  startAndWait(std::move(s));

  matrix.failSyncs(1, 200, "{}");
  matrix.pushMessage(kOps, kAlice, "new");  // answers the held sync; the next one lacks next_batch
  ASSERT_TRUE(waitForDelivered(1));
  ASSERT_TRUE(waitForLog("matrix sync: sync error: parsing sync response: no next_batch — retrying in 5s"));
  ASSERT_TRUE(matrix.waitForLongPoll());
  matrix.pushMessage(kOps, kAlice, "after");
  ASSERT_TRUE(waitForDelivered(2));
  ASSERT_TRUE(matrix.waitForLongPoll());

  EXPECT_EQ(deliveredMessages(), (std::vector<Delivered>{{kOps, kAlice, "new"}, {kOps, kAlice, "after"}}));
  // The first request is left out because it is the one that rightly has no since parameter.
  auto syncs = matrix.syncRequests();
  for (size_t i = 1; i < syncs.size(); ++i)
    EXPECT_NE(syncs[i].rawQuery, "timeout=8000") << "history asked for again";
}

// The homeserver's retry_after_ms takes the place of the shorter retryDelay: 1500 gives a pause of
// 1.5 seconds instead of 20 milliseconds.
TEST_F(MatrixSyncTest, RateLimitedSyncWaitsAsLongAsTheHomeserverAsks) {
  auto s = makeSyncer();
  s->retryDelay = 20ms;
  startAndWait(std::move(s));

  matrix.failSyncs(1, 429,
                   R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests","retry_after_ms":1500})");
  matrix.pushMessage(kOps, kAlice, "first");
  ASSERT_TRUE(waitForLog(
      R"(matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 429: {"errcode":"M_LIMIT_EXCEEDED",)"
      R"("error":"Too many requests","retry_after_ms":1500} — retrying in 1.5s)"));
  // Counted after the log line, so the refused request is already included and any increase during
  // the sleep is an early retry.
  const size_t afterRefusal = matrix.syncRequests().size();
  std::this_thread::sleep_for(1s);  // well inside the asked-for pause, far beyond retryDelay
  EXPECT_EQ(matrix.syncRequests().size(), afterRefusal) << "retried before retry_after_ms";
  // The pause has to end as well: the loop must ask again and be back in a long poll.
  ASSERT_TRUE(matrix.waitForLongPoll());
}

// Repeating a refused token would fail forever, so the loop drops it and syncs without one. That
// answer holds "before the refusal" again, as history, and the message must not be delivered a
// second time.
TEST_F(MatrixSyncTest, ARefusedSinceTokenStartsOverWithoutReplayingHistory) {
  matrix.joinRoom(kOps);
  auto s = makeSyncer();
  s->retryDelay = 20ms;
  startAndWait(std::move(s));

  matrix.failSyncs(1, 400, R"({"errcode":"M_INVALID_PARAM","error":"Invalid stream token"})");
  matrix.pushMessage(kOps, kAlice, "before the refusal");  // answers the held sync; the next is refused
  ASSERT_TRUE(waitForLog(
      R"(matrix sync: since-token refused: Matrix GET /_matrix/client/v3/sync: HTTP 400: )"
      R"({"errcode":"M_INVALID_PARAM","error":"Invalid stream token"} — starting over with a fresh initial sync)"));
  // "After" must wait for this poll, because pushed any earlier it could fall into the fresh
  // initial sync and be skipped.
  ASSERT_TRUE(matrix.waitForLongPoll());
  matrix.pushMessage(kOps, kAlice, "after");
  ASSERT_TRUE(waitForDelivered(2));
  ASSERT_TRUE(matrix.waitForLongPoll());

  EXPECT_EQ(deliveredMessages(),
            (std::vector<Delivered>{{kOps, kAlice, "before the refusal"}, {kOps, kAlice, "after"}}));
}

// Three loops run one after the other. The second resumes from a position 10 minutes old and
// delivers what was sent in between. The third gets the same token with an age just past
// kResumeLimit, so it starts with an initial sync and skips both messages sent since then.
TEST_F(MatrixSyncTest, ResumesFromARecentCheckpointAndStartsFreshFromAnOldOne) {
  matrix.joinRoom(kOps);
  std::vector<std::string> saved;
  auto first = makeSyncer("", /*watchAll=*/false);
  first->saveCheckpoint = [&](const syncCheckpoint& position) {
    std::lock_guard lock(mu);
    saved.push_back(position.since);
  };
  startAndWait(std::move(first));
  matrix.pushMessage(kOps, kAlice, "one");
  ASSERT_TRUE(waitForDelivered(1));
  ASSERT_TRUE(matrix.waitForLongPoll());
  // Joining first makes it possible to replace the syncer, and no further save can follow the one
  // read below.
  loop = {};  // stopped and joined
  std::string since;
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(saved.empty());
    since = saved.back();
  }

  matrix.pushMessage(kOps, kAlice, "sent while stopped");
  auto resumed = makeSyncer("", /*watchAll=*/false);
  resumed->resumeFrom = syncCheckpoint{since, std::chrono::system_clock::now() - 10min};
  startAndWait(std::move(resumed));
  ASSERT_TRUE(waitForDelivered(2));
  EXPECT_EQ(deliveredMessages().back(), (Delivered{kOps, kAlice, "sent while stopped"}));
  loop = {};

  matrix.pushMessage(kOps, kAlice, "sent while stopped too long");
  auto stale = makeSyncer("", /*watchAll=*/false);
  stale->resumeFrom = syncCheckpoint{since, std::chrono::system_clock::now() - kResumeLimit - 1min};
  startAndWait(std::move(stale));
  matrix.pushMessage(kOps, kAlice, "three");
  ASSERT_TRUE(waitForDelivered(3));
  ASSERT_TRUE(matrix.waitForLongPoll());
  EXPECT_EQ(deliveredMessages().back(), (Delivered{kOps, kAlice, "three"}));
  // Three in total: had the old token been used, both messages sent while stopped would have been
  // delivered as well.
  EXPECT_EQ(deliveredMessages().size(), 3u);
}

// A loop killed in the middle of a batch goes on after the last message it handed on: none twice.
TEST_F(MatrixSyncTest, APositionSavedWithinABatchHandsOnOnlyTheRestOfIt) {
  matrix.joinRoom(kOps);
  std::vector<syncCheckpoint> saved;
  auto recording = [&](std::unique_ptr<matrixSyncer> s) {
    s->saveCheckpoint = [&](syncCheckpoint position) {
      // A resumed loop judges a position by its age, so it is stamped with the present time to
      // count as recent. The parameter is taken by value to allow that.
      position.savedAt = std::chrono::system_clock::now();
      std::lock_guard lock(mu);
      saved.push_back(position);
    };
    return s;
  };
  startAndWait(recording(makeSyncer()));
  matrix.pushMessage(kOps, kAlice, "one");
  ASSERT_TRUE(waitForDelivered(1));
  ASSERT_TRUE(matrix.waitForLongPoll());
  loop = {};
  // Read without the lock, as the loop that wrote it has been joined.
  const syncCheckpoint afterOne = saved.back();
  EXPECT_TRUE(afterOne.handled.empty());
  // One save after the message and one at the end of the batch. The initial sync adds none.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].handled.size(), 1u) << "saved after the message, before the batch ended";

  // Both arrive while stopped, so the resumed loop gets them in one batch and saves after each.
  matrix.pushMessage(kOps, kAlice, "two");
  matrix.pushMessage(kOps, kAlice, "three");
  saved.clear();
  auto resumed = recording(makeSyncer());
  resumed->resumeFrom = afterOne;
  startAndWait(std::move(resumed));
  ASSERT_TRUE(waitForDelivered(3));
  loop = {};
  // Two messages and the end of the batch make three saves. Joining the loop first lets the saves
  // that follow the third delivery finish.
  ASSERT_EQ(saved.size(), 3u);
  const syncCheckpoint afterTwo = saved[0];
  EXPECT_EQ(afterTwo.since, afterOne.since);
  EXPECT_EQ(afterTwo.handled.size(), 1u);

  // As if killed right after "two" was handed on: only "three" follows.
  auto again = makeSyncer();
  // The token still points before "two", so the homeserver sends both messages again and the
  // handled list is what holds "two" back. "Three" appears twice below because the second loop had
  // delivered it already.
  again->resumeFrom = afterTwo;
  startAndWait(std::move(again));
  ASSERT_TRUE(waitForDelivered(4));
  ASSERT_TRUE(matrix.waitForLongPoll());
  EXPECT_EQ(
      deliveredMessages(),
      (std::vector<Delivered>{
          {kOps, kAlice, "one"}, {kOps, kAlice, "two"}, {kOps, kAlice, "three"}, {kOps, kAlice, "three"}}));
}

// The join of the first room is left unanswered. Stopping must cut that request off and also keep
// the loop from going on to the second invitation, so just one join is recorded.
TEST_F(MatrixSyncTest, StopEndsAnUnansweredJoinAndNoFurtherInviteIsJoined) {
  startAndWait(makeSyncer());
  matrix.hangJoin("!a:korva.internal");
  matrix.invite("!a:korva.internal");
  matrix.invite("!b:korva.internal");
  // Waits until the join request has arrived, so that the stop hits the join and not the long
  // poll.
  ASSERT_TRUE(waitUntil([&] { return !matrix.joinRequests().empty(); }));

  loop.request_stop();

  // Well inside the client's 30-second limit.
  ASSERT_TRUE(waitUntil([&] { return hasFinished(); }, 3s));
  EXPECT_EQ(matrix.joinRequests(), std::vector<std::string>{"!a:korva.internal"});
}

// A joined room without a timeline is kept with an empty event list, since its presence alone
// tells that the bot is a member. Invitations are reduced to their room ids, and the leave and
// presence parts are passed over.
TEST(MatrixSyncResponseTest, ReadsTimelinesAndInvitations) {
  auto answer = parseSyncResponse(R"({"next_batch":"s9","rooms":{
      "join":{"!a:x":{"timeline":{"events":[{"type":"m.room.message","sender":"@u:x","content":{"body":"hi"}}]}},
              "!b:x":{}},
      "invite":{"!c:x":{"invite_state":{}}},
      "leave":{}},"presence":{}})");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->NextBatch, "s9");
  // The size is checked before any lookup because operator[] on a map adds a missing key and would
  // change the count.
  ASSERT_EQ(answer->Join.size(), 2u);
  ASSERT_EQ(answer->Join["!a:x"].size(), 1u);
  EXPECT_EQ(answer->Join["!a:x"][0].Type, "m.room.message");
  EXPECT_EQ(answer->Join["!a:x"][0].Sender, "@u:x");
  // The content is kept as its original JSON text, so an odd shape inside one event does not fail
  // the whole answer.
  EXPECT_EQ(answer->Join["!a:x"][0].Content.bytes(), R"({"body":"hi"})");
  EXPECT_TRUE(answer->Join["!b:x"].empty());
  EXPECT_EQ(answer->Invite, std::vector<std::string>{"!c:x"});
}

}  // namespace
}  // namespace korva::matrix
