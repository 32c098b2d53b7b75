// `korva dispatcher run` following Matrix rooms with its embedded sync loop.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "base/json.h"
#include "support/etcd_cluster.h"
#include "support/fake_http_server.h"
#include "support/fake_matrix.h"
#include "support/fake_slot.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

// Runs a real dispatcher process against a fake homeserver, a fake Forgejo and two fake slots, and
// judges it by what the slots receive, what it logs and how it exits. A test joins its rooms
// first, then calls start, which returns once the dispatcher is listening and a long poll is open,
// and only then pushes messages. The fakes belong to the fixture and not to the process, so a test
// can end one dispatcher, push messages while none runs, and start another against the same
// homeserver and slots.
class DispatcherMatrix : public ::testing::Test {
 protected:
  // Takes a fresh port on each call, so a second start does not depend on the first port being
  // free again. The extra arguments go last: a test that passes its own --state-file relies on it
  // overriding the empty one given here.
  void start(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    port = freePort();
    std::vector<std::string> args = {"dispatcher",
                                     "run",
                                     "--no-relay",
                                     "--port",
                                     std::to_string(port),
                                     "--self-url",
                                     "http://127.0.0.1:" + std::to_string(port),
                                     "--forgejo-url",
                                     forgejo.url(),
                                     "--forgejo-token",
                                     "t",
                                     "--state-file",
                                     "",
                                     "--matrix-homeserver",
                                     matrix.url() + "/",
                                     "--slot",
                                     "slot-1=" + slot1.url(),
                                     "--slot",
                                     "slot-2=" + slot2.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Keeps a HOME the caller chose; otherwise credentials are looked up in the temporary
    // directory and not in the home of whoever runs the tests.
    env.try_emplace("HOME", home.path());
    process = std::make_unique<KorvaProcess>(KorvaInvocation{.args = args, .env = env});
    ASSERT_TRUE((*process)->waitForErr("dispatcher: listening on")) << (*process)->err();
    // Listening alone does not show that the sync loop has reached the homeserver, so wait for its
    // long poll too.
    ASSERT_TRUE(matrix.waitForLongPoll()) << (*process)->err();
  }
  // Gives -1 if the process has not exited within 10 seconds, so comparing with 0 checks both the
  // time limit and the exit status.
  int stop() {
    (*process)->signal(SIGTERM);
    return (*process)->wait(std::chrono::seconds(10)).value_or(-1);
  }

  TempDir home;
  FakeHttpServer forgejo;
  FakeMatrix matrix;
  FakeSlot slot1{"slot-1"};
  FakeSlot slot2{"slot-2"};
  int port = 0;
  // Declared last and so destroyed first, while the servers it talks to still exist.
  std::unique_ptr<KorvaProcess> process;
};

TEST_F(DispatcherMatrix, RoutesRoomCommandsToAFreeSlot) {
  matrix.joinRoom("!ops:korva.internal");
  start({"--matrix-sync-token", matrix.token()},
        {{"MATRIX_BOT_TOKEN", "bot-token"}, {"KORVA_EVENT_TOKEN", "ev"}});
  // The homeserver was given with a trailing slash, and the log shows it without one.
  EXPECT_NE((*process)->err().find("dispatcher: matrix sync started homeserver=" + matrix.url() + "\n"),
            std::string::npos);
  // Sent before the command: if chatter were routed, it would be the first message a slot holds
  // and the comparison below would fail.
  matrix.pushMessage("!ops:korva.internal", "@alice:korva.internal", "just chatting");
  // The outer blanks and the capital letter are deliberate: the intent must still come out as "fix
  // the build".
  matrix.pushMessage("!ops:korva.internal", "@alice:korva.internal", "  !Claude fix the build ");
  ASSERT_TRUE(waitUntil([&] { return slot1.messages().size() + slot2.messages().size() == 1; }));
  // Either slot may take the work; with one message in total, an empty slot1 means slot2 has it.
  auto& taker = slot1.messages().empty() ? slot2 : slot1;
  EXPECT_EQ(taker.messages()[0],
            R"({"dispatcher_url":"http://127.0.0.1:)" + std::to_string(port) +
                R"(","event":"dispatch","intent":"fix the build","issue":0,"matrix_bot_token":"bot-token",)"
                R"("matrix_room_id":"!ops:korva.internal","matrix_source":true,"repo":"","slot_name":")" +
                taker.name() +
                R"(","title":"Matrix message from @alice:korva.internal",)"
                R"("user":"@alice:korva.internal"})");
  // The command belongs to no issue (issue 0, empty repo), so there is nothing to acknowledge on
  // Forgejo.
  EXPECT_TRUE(forgejo.requests().empty());
  EXPECT_EQ(stop(), 0);
}

TEST_F(DispatcherMatrix, BoundModeUsesTheRoomsSlotAndFindsItsTokenInCredentials) {
  writeFile(home.file(".config/korva/credentials.json"),
            R"({"korva-dispatcher":{"matrix_token":")" + matrix.token() + R"("}})", 0600);
  matrix.joinRoom("!two:korva.internal");
  matrix.joinRoom("!elsewhere:korva.internal");
  start({"--matrix-room-routing", "bound", "--slot-matrix-room", "slot-2=!two:korva.internal"});
  EXPECT_NE((*process)->err().find(
                "dispatcher: matrix sync token auto-discovered from credentials.json (korva-dispatcher)"),
            std::string::npos);

  // Both slots are free, so the drop comes from the binding and not from a lack of slots. Waiting
  // for its log line means the message is already decided when slot1 is checked at the end.
  matrix.pushMessage("!elsewhere:korva.internal", "@alice:korva.internal", "!claude anyone?");
  ASSERT_TRUE((*process)->waitForErr("room=!elsewhere:korva.internal bound to no slot — dropped"));
  matrix.pushMessage("!two:korva.internal", "@alice:korva.internal", "!claude go");
  ASSERT_TRUE(waitUntil([&] { return slot2.messages().size() == 1; }));
  EXPECT_EQ(json::parse(slot2.messages()[0])->at("matrix_room_id"), "!two:korva.internal");
  EXPECT_TRUE(slot1.messages().empty());
  EXPECT_EQ(stop(), 0);
}

// Messages sent while the dispatcher is down are routed once it is back (its sync position is in the
// state file), and a join the homeserver never answers does not hold up its exit.
TEST_F(DispatcherMatrix, ResumesWhereItStoppedAndExitsPromptlyWhileAJoinHangs) {
  const std::string state = home.file("state.json");
  matrix.joinRoom("!ops:korva.internal");
  const std::vector<std::string> args = {"--matrix-sync-token", matrix.token(), "--state-file", state};
  start(args);
  matrix.pushMessage("!ops:korva.internal", "@alice:korva.internal", "!claude one");
  ASSERT_TRUE(waitUntil([&] { return slot1.messages().size() + slot2.messages().size() == 1; }));
  // Lets the loop get back to polling after "one" before the stop, so that the saved position is
  // past that message and the restart does not route it again.
  ASSERT_TRUE(matrix.waitForLongPoll());
  EXPECT_EQ(stop(), 0);
  auto saved = json::parse(readFile(state));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->contains("matrix_sync")) << readFile(state);

  matrix.pushMessage("!ops:korva.internal", "@alice:korva.internal", "!claude two");
  start(args);
  // The slots still hold "one" from the first run, so a total of 2 means that "two" arrived.
  ASSERT_TRUE(waitUntil([&] { return slot1.messages().size() + slot2.messages().size() == 2; }))
      << (*process)->err();
  EXPECT_NE((*process)->err().find("matrix sync: resuming from the position saved "), std::string::npos);

  // Set before the invitation, so the join cannot be answered first.
  matrix.hangJoin("!new:korva.internal");
  matrix.invite("!new:korva.internal");
  // The clock starts only once the join request is pending; otherwise the exit might not meet it
  // at all.
  ASSERT_TRUE(waitUntil([&] { return !matrix.joinRequests().empty(); }));
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5))
      << "the exit waited for the join";
}

// Over etcd the sync position is in etcd: the dispatcher acting after one that died resumes from it, and
// the messages sent meanwhile are routed.
TEST_F(DispatcherMatrix, OverEtcdTheNextActingDispatcherResumesWhereTheSyncStopped) {
  if (!EtcdCluster::installed()) GTEST_SKIP() << EtcdCluster::kProgram << " is not installed";
  EtcdCluster etcd(1);
  matrix.joinRoom("!ops:korva.internal");
  // The state file stays empty here, so the position can come only from etcd. The short lease
  // limits how long the second dispatcher waits for the killed one's claim to run out.
  const std::vector<std::string> args = {"--matrix-sync-token", matrix.token(), "--etcd",
                                         etcd.endpoints(),      "--etcd-lease", "2s"};
  start(args);
  matrix.pushMessage("!ops:korva.internal", "@alice:korva.internal", "!claude one");
  ASSERT_TRUE(waitUntil([&] { return slot1.messages().size() + slot2.messages().size() == 1; }));
  ASSERT_TRUE(matrix.waitForLongPoll());
  (*process)->signal(SIGKILL);
  // SIGKILL leaves no chance to save on the way out, so the position must already be in etcd. The
  // exit status is not checked, since a killed process has no clean one.
  ASSERT_TRUE((*process)->wait(std::chrono::seconds(10)));

  matrix.pushMessage("!ops:korva.internal", "@alice:korva.internal", "!claude two");
  start(args);
  ASSERT_TRUE(waitUntil([&] { return slot1.messages().size() + slot2.messages().size() == 2; }))
      << (*process)->err();
  EXPECT_NE((*process)->err().find("matrix sync: resuming from the position saved "), std::string::npos)
      << (*process)->err();
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace korva::testing
