// The dispatcher under faulty peers: slot listeners that accept and never answer, answer slowly, reset
// the connection or are down; a Forgejo that is down, slow or answers 500; a relay that does not answer
// at start; a Matrix homeserver that flaps. Throughout, /healthz and /slots keep answering at once, each
// outside call gives up at its time limit, and no work is lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/free_port.h"
#include "support/held_server.h"
#include "support/latency_probe.h"
#include "support/resetting_server.h"
#include "support/run_korva.h"
#include "support/stalled_server.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a call to a slot (/healthz, /wakeup) and a Forgejo comment may take.
constexpr auto kSlotCallLimit = 5s;
constexpr auto kCommentLimit = 10s;
// Generous bounds for a call that gives up at a limit: the limit, plus room for a loaded machine.
constexpr auto kMargin = 5s;

std::string comment(int issue) {
  return fmt::format(
      R"({{"event":"issue_comment","repo":"opsowner/korva","issue":{},"user":"alice","comment":"/claude go {}"}})",
      issue, issue);
}

class DispatcherFaults : public ::testing::Test {
 protected:
  void start(const std::vector<std::pair<std::string, std::string>>& slots, const std::string& forgejoUrl,
             std::vector<std::string> extra = {}) {
    port = freePort();
    std::vector<std::string> args = {
        "dispatcher", "run",          "--no-relay",          "--port",   std::to_string(port),
        "--self-url", url(),          "--forgejo-url",       forgejoUrl, "--forgejo-token",
        "t",          "--state-file", dir.file("state-" + std::to_string(port) + ".json")};
    for (const auto& [name, slotUrl] : slots) {
      args.push_back("--slot");
      args.push_back(name + "=" + slotUrl);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<KorvaProcess>(KorvaInvocation{.args = args});
    ASSERT_TRUE((*process)->waitForErr("dispatcher: listening on")) << (*process)->err();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Posts the event in the background while the probe watches; how long the answer took.
  Clock::duration postWhileProbing(int issue, LatencyProbe& probe) {
    const auto started = Clock::now();
    auto answer =
        std::async(std::launch::async, [&] { return httpCall("POST", url() + "/wakeup", comment(issue)); });
    EXPECT_EQ(answer.get().status, 200);
    const auto took = Clock::now() - started;
    probe.stop();
    return took;
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<KorvaProcess> process;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(DispatcherFaults, FaultySlotListenersNeitherBlockTheViewsNorLoseTheWork) {
  FakeHttpServer forgejo;
  forgejo.setHandler([](const ServerRequest&, ServerResponse& response) { response.status = 201; });
  StalledServer stalled;
  ResettingServer resetting;
  const std::string down = "http://127.0.0.1:" + std::to_string(freePort());
  FakeHttpServer slow;  // answers as slot-slow, after a pause shorter than the limit
  slow.setHandler([](const ServerRequest& request, ServerResponse& response) {
    std::this_thread::sleep_for(2s);
    if (request.path == "/healthz") response.body = R"({"slot":"slot-slow","status":"ok"})";
  });

  struct Case {
    std::string name, slotUrl;
    bool delivered;  // the slow slot takes the work; the others leave it queued
  };
  const Case cases[] = {
      {"slot-stalled", stalled.url(), false},
      {"slot-reset", resetting.url(), false},
      {"slot-down", down, false},
      {"slot-slow", slow.url(), true},
  };
  int issue = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({{c.name, c.slotUrl}}, forgejo.url());
    LatencyProbe probe(url(), {"/healthz", "/slots", "/queue"});
    const auto took = postWhileProbing(++issue, probe);
    EXPECT_EQ(probe.failures(), 0) << probe.describe();
    // One identity check at most, and for the slow slot one delivery: each bounded by the slot limit.
    EXPECT_LT(took, 2 * kSlotCallLimit + kMargin) << seconds(took) << " s";
    const std::string queue = httpCall("GET", url() + "/queue").body;
    const std::string slots = httpCall("GET", url() + "/slots").body;
    if (c.delivered) {
      EXPECT_EQ(queue, "[]\n");
      EXPECT_NE(slots.find("\"assigned_issue\":" + std::to_string(issue)), std::string::npos) << slots;
    } else {
      EXPECT_NE(queue.find("\"issue\":" + std::to_string(issue)), std::string::npos) << queue;
    }
    RecordProperty(c.name + "_event_seconds", fmt::format("{:.2f}", seconds(took)));
    RecordProperty(c.name + "_views", probe.describe());
    (*process)->signal(SIGTERM);
    EXPECT_EQ((*process)->wait(10s), 0);
  }
}

TEST_F(DispatcherFaults, AFaultyForgejoCostsOnlyTheAcknowledgement) {
  StalledServer stalledForgejo;
  FakeHttpServer failing;
  failing.setHandler([](const ServerRequest&, ServerResponse& response) {
    response.status = 500;
    response.body = "internal error\n";
  });
  const std::string down = "http://127.0.0.1:" + std::to_string(freePort());
  struct Case {
    std::string name, forgejoUrl;
  };
  const Case cases[] = {{"stalled", stalledForgejo.url()}, {"error", failing.url()}, {"down", down}};
  int issue = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot slot("slot-1");
    start({{"slot-1", slot.url()}}, c.forgejoUrl);
    LatencyProbe probe(url(), {"/healthz", "/slots"});
    const auto took = postWhileProbing(++issue, probe);
    EXPECT_EQ(probe.failures(), 0) << probe.describe();
    EXPECT_LT(took, kCommentLimit + kMargin) << seconds(took) << " s";
    ASSERT_EQ(slot.messages().size(), 1u) << (*process)->err();
    EXPECT_NE(httpCall("GET", url() + "/slots").body.find("\"assigned_issue\":" + std::to_string(issue)),
              std::string::npos);
    // The acknowledgement is posted after the event was answered: its failure is logged once the call ends.
    EXPECT_TRUE((*process)->waitForErr("dispatcher: post ack comment failed: ", kCommentLimit + kMargin))
        << (*process)->err();
    RecordProperty("forgejo_" + c.name + "_event_seconds", fmt::format("{:.2f}", seconds(took)));
    RecordProperty("forgejo_" + c.name + "_views", probe.describe());
    (*process)->signal(SIGTERM);
    EXPECT_EQ((*process)->wait(10s), 0);
  }
}

TEST_F(DispatcherFaults, AFlappingHomeserverLeavesTheViewsAlone) {
  // Up at start (whoami, initial sync), then the long polls alternate between 502 answers and answers
  // held a while; the loop retries every 5 seconds.
  FakeHttpServer homeserver;
  std::atomic<int> polls = 0;
  homeserver.setHandler([&](const ServerRequest& request, ServerResponse& response) {
    response.headers.set("Content-Type", "application/json");
    if (request.path.ends_with("/whoami")) {
      response.body = R"({"user_id":"@dispatcher:korva.internal"})";
    } else if (request.query.empty() || request.rawQuery.find("since=") == std::string::npos) {
      response.body = R"({"next_batch":"s1"})";
    } else if (++polls % 2 == 1) {
      response.status = 502;
      response.body = "bad gateway\n";
    } else {
      std::this_thread::sleep_for(1500ms);
      response.body = R"({"next_batch":"s1"})";
    }
  });
  FakeSlot slot("slot-1");
  FakeHttpServer forgejo;
  forgejo.setHandler([](const ServerRequest&, ServerResponse& response) { response.status = 201; });
  start({{"slot-1", slot.url()}}, forgejo.url(),
        {"--matrix-sync-token", "sync-token", "--matrix-homeserver", homeserver.url()});
  LatencyProbe probe(url(), {"/healthz", "/slots"});
  EXPECT_TRUE(homeserver.waitForRequests(5, 20s)) << (*process)->err();
  const auto took = postWhileProbing(301, probe);
  EXPECT_EQ(probe.failures(), 0) << probe.describe();
  EXPECT_EQ(slot.messages().size(), 1u);
  EXPECT_NE((*process)->err().find("matrix sync: sync error: "), std::string::npos) << (*process)->err();
  RecordProperty("matrix_flapping_event_seconds", fmt::format("{:.2f}", seconds(took)));
  RecordProperty("matrix_flapping_views", probe.describe());
  (*process)->signal(SIGTERM);
  EXPECT_EQ((*process)->wait(10s), 0);
}

TEST_F(DispatcherFaults, ShutdownCutsOffRoutingInsteadOfWaitingForIt) {
  // Three slots whose identity check never answers: each routing would hold the next for 15 seconds.
  HeldServer slots;
  FakeHttpServer forgejo;
  forgejo.setHandler([](const ServerRequest&, ServerResponse& response) { response.status = 201; });
  start({{"slot-1", slots.server.url()}, {"slot-2", slots.server.url()}, {"slot-3", slots.server.url()}},
        forgejo.url());
  std::vector<std::future<HttpAnswer>> answers;
  for (int issue = 600; issue < 608; ++issue)
    answers.push_back(std::async(std::launch::async,
                                 [&, issue] { return httpCall("POST", url() + "/wakeup", comment(issue)); }));
  ASSERT_TRUE(slots.server.waitForRequests(1, 10s));
  const auto signalled = Clock::now();
  (*process)->signal(SIGTERM);
  EXPECT_EQ((*process)->wait(60s), 0);
  const auto took = Clock::now() - signalled;
  EXPECT_LT(took, kSlotCallLimit) << seconds(took) << " s";
  // Nothing was decided after the signal: the relay would deliver these again to the next dispatcher.
  for (auto& answer : answers) EXPECT_NE(answer.get().status, 200);
  EXPECT_EQ((*process)->err().find("dispatcher: queued issue="), std::string::npos) << (*process)->err();
  RecordProperty("shutdown_with_routing_waiting_seconds", fmt::format("{:.2f}", seconds(took)));
}

TEST_F(DispatcherFaults, ShutdownBoundsTheAcknowledgementBacklog) {
  FakeHttpServer slowForgejo;  // one second per comment
  slowForgejo.setHandler([](const ServerRequest&, ServerResponse& response) {
    std::this_thread::sleep_for(1s);
    response.status = 201;
  });
  FakeSlot slot("slot-1");
  start({{"slot-1", slot.url()}}, slowForgejo.url());
  for (int issue = 700; issue < 732; ++issue)
    ASSERT_EQ(httpCall("POST", url() + "/wakeup", comment(issue)).status, 200);
  const auto signalled = Clock::now();
  (*process)->signal(SIGTERM);
  EXPECT_EQ((*process)->wait(60s), 0);
  const auto took = Clock::now() - signalled;
  EXPECT_LT(took, kSlotCallLimit + 3s) << seconds(took) << " s";
  EXPECT_NE((*process)->err().find(" acknowledgement comments not posted at shutdown"), std::string::npos)
      << (*process)->err();
  RecordProperty("shutdown_with_32_comments_waiting_seconds", fmt::format("{:.2f}", seconds(took)));
}

TEST(DispatcherRelayFaults, ASignalWhileTheRegistrationIsUnansweredStillDeregisters) {
  TempDir dir;
  const std::vector<std::vector<std::string>> daemons = {
      {"dispatcher", "run", "--slot", "s=http://127.0.0.1:1", "--forgejo-token", "t", "--self-url",
       "http://127.0.0.1:1", "--state-file", "", "--port", "0", "--relay"},
      {"agent", "wakeup", "--all", "--url", "http://127.0.0.1:1/wakeup", "--slot", "s", "--log-file",
       dir.file("wakeup.log"), "--port", std::to_string(freePort()), "--relay"},
  };
  for (auto args : daemons) {
    SCOPED_TRACE(args[0]);
    // The relay applies the registration and its answer never comes.
    HeldServer relay;
    relay.server.on("DELETE", "/register", FakeResponse{.status = 204});
    args.push_back(relay.server.url());
    KorvaProcess daemon(KorvaInvocation{.args = args});
    ASSERT_TRUE(relay.server.waitForRequests(1, 10s)) << daemon->err();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(20s), 0) << daemon->err();
    EXPECT_EQ(relay.server.requestsTo("DELETE", "/register").size(), 1u) << daemon->err();
  }
}

TEST(DispatcherRelayFaults, ARelayThatDoesNotAnswerAtStartEndsTheStartUp) {
  StalledServer relay;
  const auto started = Clock::now();
  KorvaRun run = runKorva(
      {"dispatcher", "run", "--relay", relay.url(), "--slot", "s=http://127.0.0.1:1", "--forgejo-token", "t",
       "--self-url", "http://127.0.0.1:1", "--state-file", "", "--port", "0"},
      {}, "");
  const auto took = Clock::now() - started;
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("\nregistering with relay: "), std::string::npos) << run.err;
  EXPECT_LT(took, 10s + kMargin) << seconds(took) << " s";
  ::testing::Test::RecordProperty("relay_stalled_start_seconds", fmt::format("{:.2f}", seconds(took)));

  KorvaRun down = runKorva({"dispatcher", "run", "--relay", "http://127.0.0.1:" + std::to_string(freePort()),
                            "--slot", "s=http://127.0.0.1:1", "--forgejo-token", "t", "--self-url",
                            "http://127.0.0.1:1", "--state-file", "", "--port", "0"});
  EXPECT_EQ(down.exitStatus, 1);
  EXPECT_NE(down.err.find("\nregistering with relay: "), std::string::npos) << down.err;
}

}  // namespace
}  // namespace korva::testing
