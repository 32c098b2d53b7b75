// The whole loop on one machine: `korva relay run`, a dispatcher with two slots and the two slots'
// wakeup listeners. A /claude comment, sent as Forgejo sends its signed webhook, reaches a slot, a third
// request waits in the queue, and `agent done` hands it to the freed slot.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "support/child_process.h"
#include "support/fake_forgejo_webhooks.h"
#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/free_port.h"
#include "support/relay_daemon.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

std::string local(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// One slot's listener. SetUp first fills in everything but the process, which stays null until the
// listener is started.
struct Listener {
  std::string name;
  int port;
  std::string log;
  std::string runs;  // what its on-dispatch command recorded
  std::unique_ptr<KorvaProcess> process;
};

class AgentLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forgejo accepts every call with an empty object, so the dispatcher's calls to it never hold
    // up the loop.
    forgejo.setHandler([](const ServerRequest&, ServerResponse& response) {
      response.status = 201;
      response.body = "{}";
    });
    // Ports and names are fixed before anything starts, because the dispatcher's --slot flags need
    // the listeners' URLs while the listeners do not run yet.
    for (int i = 1; i <= 2; ++i) {
      int port = freePort();
      std::string name = "korva-slot-" + std::to_string(i);
      listeners.push_back({name, port, dir.file(name + ".log"), dir.file(name + ".runs"), nullptr});
    }
    std::vector<std::string> args = {"dispatcher",      "run",
                                     "--port",          std::to_string(dispatcherPort),
                                     "--self-url",      local(dispatcherPort),
                                     "--relay",         relay.url(),
                                     "--forgejo-url",   forgejo.url(),
                                     "--forgejo-token", "t",
                                     "--state-file",    dir.file("state.json")};
    for (const auto& l : listeners) args.insert(args.end(), {"--slot", l.name + "=" + local(l.port)});
    dispatcher = std::make_unique<KorvaProcess>(KorvaInvocation{.args = args});
    // A fatal failure here skips the test body, but TearDown still runs and has to cope with
    // processes that were never started.
    ASSERT_TRUE((*dispatcher)->waitForErr("dispatcher: listening on :" + std::to_string(dispatcherPort)))
        << (*dispatcher)->err();

    for (auto& l : listeners) {
      // The command appends the issue and intent to the runs file, so the file shows which slot
      // did which work and in what order.
      l.process = std::make_unique<KorvaProcess>(KorvaInvocation{
          .args = {"agent", "wakeup", "--all", "--relay", relay.url(), "--url", local(l.port) + "/wakeup",
                   "--port", std::to_string(l.port), "--slot", l.name, "--log-file", l.log, "--events",
                   "dispatch", "--on-dispatch", "echo \"$DISPATCH_ISSUE $DISPATCH_INTENT\" >> " + l.runs}});
      ASSERT_TRUE((*l.process)->waitForErr("wakeup listener ready on :" + std::to_string(l.port)));
      // The health check must answer before a test sends work to the slot.
      ASSERT_TRUE(waitUntil([&] { return httpCall("GET", local(l.port) + "/healthz").status == 200; }));
    }
  }

  // Listeners stop first, while the relay is still up, because on SIGTERM they deregister there.
  // The expected end of their output proves that this went through.
  void TearDown() override {
    for (auto& l : listeners) {
      if (!l.process) continue;
      (*l.process)->signal(SIGTERM);
      EXPECT_EQ((*l.process)->wait(std::chrono::seconds(10)), 0);
      EXPECT_TRUE((*l.process)->err().ends_with("shutting down...\nderegistered\n")) << (*l.process)->err();
    }
    if (dispatcher) (*dispatcher)->signal(SIGTERM);
    relay.process().signal(SIGTERM);
  }

  void comment(int issue, const std::string& text) {
    // The headers are computed from this exact string and the same string is sent, since a
    // signature over other bytes would not match. The counter gives each comment and delivery its
    // own id, so that none looks like a repeat.
    const std::string body =
        issueCommentPayload({.issue = issue, .commentId = ++lastCommentId, .body = text});
    const std::string delivery = "delivery-" + std::to_string(lastCommentId);
    auto answer = sendForgejoWebhook(
        relay.url() + "/forgejo",
        forgejoDeliveryHeaders("issue_comment", delivery, kRelayWebhookSecret, body), body);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // The listener whose on-dispatch command recorded this line.
  Listener* ranFor(const std::string& line) {
    // Callers pass the line with its newline, so a line that is only partly written does not match
    // yet.
    for (auto& l : listeners)
      if (readFileIfAny(l.runs).find(line) != std::string::npos) return &l;
    return nullptr;
  }
  static std::string readFileIfAny(const std::string& path) {
    // Until a slot has run something its file does not exist, which counts as empty and not as an
    // error.
    return ::access(path.c_str(), F_OK) == 0 ? readFile(path) : "";
  }

  // Members are destroyed in reverse order: the listeners and the dispatcher go before the relay,
  // the fake Forgejo and the directory that they use.
  TempDir dir;
  FakeHttpServer forgejo;
  RelayDaemon relay;
  int lastCommentId = 0;
  int dispatcherPort = freePort();
  std::unique_ptr<KorvaProcess> dispatcher;
  std::vector<Listener> listeners;
};

TEST_F(AgentLoop, CommentReachesASlotAndQueuedWorkFollowsDone) {
  comment(42, "/claude fix the login bug");
  Listener* first = nullptr;
  // Either slot may take the first request, so the test finds out which one did and compares later
  // slots with it.
  ASSERT_TRUE(waitUntil([&] { return (first = ranFor("42 fix the login bug\n")) != nullptr; }));
  std::string firstLog = readFile(first->log);
  EXPECT_TRUE(firstLog.starts_with("WAKEUP {")) << firstLog;
  EXPECT_NE(firstLog.find(R"("event":"dispatch")"), std::string::npos) << firstLog;
  EXPECT_NE(firstLog.find(R"("intent":"fix the login bug")"), std::string::npos) << firstLog;
  EXPECT_NE(firstLog.find(R"("dispatcher_url":")" + local(dispatcherPort) + "\""), std::string::npos)
      << firstLog;

  comment(43, "/claude write the docs");
  Listener* second = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (second = ranFor("43 write the docs\n")) != nullptr; }));
  // The first slot has not reported done, so the second request must land on the other one.
  EXPECT_NE(second, first);

  // Both slots are busy: the third request waits in the dispatcher's queue.
  comment(44, "/claude add tests");
  ASSERT_TRUE((*dispatcher)->waitForErr("dispatcher: queued issue=44 repo=opsowner/korva (queue len=1)"))
      << (*dispatcher)->err();
  // The absence means something only after the wait above: by then the dispatcher has chosen to
  // queue the request.
  EXPECT_EQ(ranFor("44 add tests\n"), nullptr);

  // Only the first slot is freed, so the queued request can go nowhere else.
  KorvaRun done =
      runKorva({"agent", "done", "--slot", first->name, "--dispatcher-url", local(dispatcherPort)});
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_EQ(done.out, "slot " + first->name + " marked free\n");
  Listener* third = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (third = ranFor("44 add tests\n")) != nullptr; }));
  EXPECT_EQ(third, first);
  // The whole file is compared, which also shows that no request ran twice on this slot.
  EXPECT_EQ(readFile(first->runs), "42 fix the login bug\n44 add tests\n");
}

}  // namespace
}  // namespace korva::testing
