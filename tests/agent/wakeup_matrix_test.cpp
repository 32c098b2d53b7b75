// The listener following its slot's Matrix rooms: room messages become queued, logged and routed
// matrix_message events, and rooms named by incoming events join the watch set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "agent/wakeup.h"
#include "agent/wakeup_listener.h"
#include "base/environment.h"
#include "support/fake_matrix.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::agent {
namespace {

using testing::FakeMatrix;
using testing::waitUntil;

// Collects whole lines written from any thread.
class Lines {
 public:
  // The returned function keeps a pointer to this object, which must outlive whatever writes
  // through it.
  LineWriter writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    };
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Connects a real listener to a fake Matrix server. Messages pushed to the server pass through
// MatrixFollow into the listener, and the tests read the result from the wakeup lines or from the
// pending queue.
class WakeupMatrix : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& allowSenders = {}, std::string checkpoint = {}) {
    follow = std::make_unique<MatrixFollow>(listener, env, matrix.url() + "/", matrix.token(), "",
                                            allowSenders, diagnostics.writer(), std::move(checkpoint));
    // A long poll means the first sync is over, so messages pushed after start count as new.
    ASSERT_TRUE(matrix.waitForLongPoll());
  }
  void postEvent(const std::string& body) {
    ServerResponse response;
    // Calls the handler directly, without an HTTP server. The answer is 200 even for an event that
    // the filter leaves out.
    listener.HandleWakeup(ServerRequest{.method = "POST", .path = "/wakeup", .body = body}, response);
    EXPECT_EQ(response.status, 200);
  }
  std::vector<std::string> drain() {
    ServerResponse response;
    listener.HandlePending(ServerRequest{.method = "GET", .path = "/pending"}, response);
    // Reports the answer as sent, which is what completes the drain.
    response.onSent(true);
    return {response.body};
  }

  SystemEnvironment env;
  FakeMatrix matrix;
  Lines wakeups;
  Lines diagnostics;
  SystemClock clock;
  // Matrix messages pass even though the filter does not name them.
  WakeupListener listener{ListenerSettings{.slot = "korva-slot-1", .eventFilter = {"dispatch"}},
                          wakeups.writer(), diagnostics.writer(), [this] { return clock.now(); }};
  // Declared last so that it is destroyed first, while the listener, server and line collectors it
  // was given still exist.
  std::unique_ptr<MatrixFollow> follow;
};

TEST_F(WakeupMatrix, MessagesOfJoinedRoomsBecomeUnfilteredEvents) {
  matrix.joinRoom("!ops:x");
  start();
  matrix.pushMessage("!ops:x", "@ann:x", "fix <the> build");
  const std::string record =
      R"({"comment":"fix \u003cthe\u003e build","event":"matrix_message","matrix_room_id":"!ops:x",)"
      R"("matrix_source":true,"user":"@ann:x"})";
  ASSERT_TRUE(waitUntil([&] { return !wakeups.text().empty(); }));
  EXPECT_EQ(wakeups.text(), "WAKEUP " + record + "\n");
  // The same record is both logged as a wakeup and kept in the queue, where a drain returns it
  // inside a JSON array.
  EXPECT_EQ(drain(), std::vector<std::string>{"[" + record + "]\n"});
}

TEST_F(WakeupMatrix, RoomsNamedByEventsAreFollowedEvenWhenTheEventIsFiltered) {
  start();
  matrix.pushMessage("!later:x", "@ann:x", "not watched yet");
  // Waits until the follower is polling again and so has moved past the first message. Otherwise
  // that message could still be picked up once the room is watched.
  ASSERT_TRUE(matrix.waitForLongPoll());
  // The filter names just "dispatch", so this event wakes nobody, yet its room is added to the
  // watch set.
  postEvent(R"({"event":"issue_comment","matrix_room_id":"!later:x"})");
  EXPECT_EQ(wakeups.text(), "");
  matrix.pushMessage("!later:x", "@ann:x", "now watched");
  ASSERT_TRUE(waitUntil([&] { return !wakeups.text().empty(); }));
  EXPECT_NE(wakeups.text().find("now watched"), std::string::npos);
  EXPECT_EQ(wakeups.text().find("not watched yet"), std::string::npos);
}

TEST_F(WakeupMatrix, OnlyAllowedSendersTriggerTheAgent) {
  matrix.joinRoom("!ops:x");
  start({"@boss:x"});
  // Sent ahead of the allowed message, so it has had its turn by the time the allowed one shows
  // up.
  matrix.pushMessage("!ops:x", "@stranger:x", "ignored");
  matrix.pushMessage("!ops:x", "@boss:x", "allowed");
  ASSERT_TRUE(waitUntil([&] { return !wakeups.text().empty(); }));
  ASSERT_TRUE(matrix.waitForLongPoll());
  EXPECT_NE(wakeups.text().find("allowed"), std::string::npos);
  EXPECT_EQ(wakeups.text().find("ignored"), std::string::npos);
}

TEST_F(WakeupMatrix, MessagesSentWhileTheListenerIsDownArriveAfterItsRestart) {
  testing::TempDir dir;
  const std::string checkpoint = MatrixFollow::checkpointBeside(dir.file("wakeup.log"));
  matrix.joinRoom("!ops:x");
  start({}, checkpoint);
  matrix.pushMessage("!ops:x", "@ann:x", "before");
  ASSERT_TRUE(waitUntil([&] { return wakeups.text().find("before") != std::string::npos; }));
  // The next poll shows that "before" has been dealt with, so stopping now leaves a saved position
  // behind it.
  ASSERT_TRUE(matrix.waitForLongPoll());
  // Ends the first follower before "while down" is sent; otherwise it could deliver the message
  // itself.
  follow.reset();

  matrix.pushMessage("!ops:x", "@ann:x", "while down");
  start({}, checkpoint);
  ASSERT_TRUE(waitUntil([&] { return wakeups.text().find("while down") != std::string::npos; }));
  EXPECT_NE(diagnostics.text().find("matrix sync: resuming from the position saved "), std::string::npos)
      << diagnostics.text();
  const std::string lines = wakeups.text();
  // Two lines in total: "before" is not repeated after the restart and "while down" arrives once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  struct stat info {};
  ASSERT_EQ(::stat(checkpoint.c_str(), &info), 0);
  // The checkpoint can be read and written by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(WakeupMatrix, AFailingLoopIsReported) {
  // Built here rather than through start, which would wait for a long poll that a refused token
  // does not reach.
  follow = std::make_unique<MatrixFollow>(listener, env, matrix.url(), "wrong-token", "",
                                          std::vector<std::string>{}, diagnostics.writer());
  ASSERT_TRUE(
      waitUntil([&] { return diagnostics.text().find("matrix sync exited: ") != std::string::npos; }));
  // "whoami" comes first in the message, so the token is refused at that step, before any syncing.
  EXPECT_TRUE(diagnostics.text().starts_with("matrix sync exited: whoami: ")) << diagnostics.text();
}

}  // namespace
}  // namespace korva::agent
