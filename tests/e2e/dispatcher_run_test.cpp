// `korva dispatcher run` and `dispatcher broadcast` through the binary, against fake slot listeners, a fake
// Forgejo comments endpoint and `korva relay run`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/held_server.h"
#include "support/raw_connection.h"
#include "support/relay_daemon.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

// Runs the dispatcher as a child process while the slots and the Forgejo fake it talks to live in
// the test process. A test adds its slots first and then calls start(), because the --slot
// arguments are built from the map at that moment. The state file and the fakes outlive a stop(),
// so a second start() is a restart on the same state, with a newly picked port. Members are
// destroyed in reverse order, so the process goes before the servers and the directory it uses.
class DispatcherRun : public ::testing::Test {
 protected:
  DispatcherRun() {
    // The request is ignored and the answer is 201 with an empty object for whatever path is
    // asked, so acknowledgements succeed without a route per issue. Tests look at the recorded
    // requests afterwards.
    forgejo.setHandler([](const ServerRequest&, ServerResponse& response) {
      response.status = 201;
      response.body = "{}";
    });
  }

  // Starts the dispatcher with its slots and waits until it serves.
  void start(std::vector<std::string> extra, bool relay = false) {
    // Picked anew on each start, so a URL taken from url() before start() would hold port 0 or the
    // port of the previous run.
    port = freePort();
    std::vector<std::string> args = {
        "dispatcher",    "run",         "--port",          std::to_string(port), "--self-url",   url(),
        "--forgejo-url", forgejo.url(), "--forgejo-token", "dispatcher-token",   "--state-file", stateFile};
    // A test that passes --relay in extra has to set relay to true as well, or the command line
    // would carry both flags.
    if (!relay) args.push_back("--no-relay");
    // The map is ordered by name, so the flags come out the same on each start, whatever order the
    // test added the slots in.
    for (auto& [name, slot] : slots) {
      args.push_back("--slot");
      args.push_back(name + "=" + slot->url());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // The new KorvaProcess is built before the assignment destroys the old one. A test that
    // restarts therefore ends the old process first, or two dispatchers would work on one state
    // file.
    process = std::make_unique<KorvaProcess>(KorvaInvocation{.args = args});
    // A failed ASSERT here leaves only start(), not the test that called it, so the test body goes
    // on and its later checks fail too. The child's stderr is printed with this first failure to
    // show the cause.
    ASSERT_TRUE((*process)->waitForErr("dispatcher: listening on :" + std::to_string(port)))
        << (*process)->err();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The map holds pointers, so the returned reference stays good while further slots are added.
  // Adding the same name again destroys the earlier FakeSlot and leaves its reference dangling.
  FakeSlot& addSlot(const std::string& name) {
    auto& slot = slots[name];
    slot = std::make_unique<FakeSlot>(name);
    return *slot;
  }
  HttpAnswer post(const std::string& path, const std::string& body) {
    return httpCall("POST", url() + path, body);
  }
  // The text goes into the JSON as it stands, without escaping, so a quote or backslash in it
  // would break the body. The doubled braces are how fmt writes a literal one. The answer is
  // dropped; a test that needs the status calls post() itself.
  void comment(int issue, const std::string& text) {
    post(
        "/wakeup",
        fmt::format(
            R"({{"event":"issue_comment","repo":"opsowner/korva","issue":{},"user":"alice","comment":"{}"}})",
            issue, text));
  }
  // Gives -1 when the process has not ended after ten seconds, so a check for 0 fails on a hang as
  // well as on a bad exit status. The process object is kept, which lets a test read err() after
  // the stop.
  int stop() {
    (*process)->signal(SIGTERM);
    auto status = (*process)->wait(std::chrono::seconds(10));
    return status.value_or(-1);
  }

  TempDir dir;
  std::string stateFile = dir.file("state.json");
  FakeHttpServer forgejo;
  std::map<std::string, std::unique_ptr<FakeSlot>> slots;
  int port = 0;
  std::unique_ptr<KorvaProcess> process;
};

TEST(DispatcherRunFlags, RefusesBadConfigurationBeforeStarting) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // From the room-routing case on, each row gives a well-formed slot, token and self URL, so the
  // last flag's value is what is left to refuse. "Bound" shows that the routing value is
  // case-sensitive, and the etcd list with two commas in a row shows that an empty element is not
  // skipped.
  const Case cases[] = {
      {{}, "at least one --slot is required"},
      {{"--slot", "slot-1"}, R"(invalid --slot "slot-1": expected name=URL)"},
      {{"--slot", "slot-1=http://a", "--slot-token", "slot-3=SECRET"},
       R"(--slot-token: no --slot named "slot-3")"},
      {{"--slot", "slot-1=http://a", "--slot-token", "SECRET"},
       "invalid --slot-token value: expected name=token"},
      {{"--slot", "s=http://a", "--forgejo-url", "http://127.0.0.1:3000"},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or "
       "FORGEJO_TOKEN, or configure tea)"},
      {{"--slot", "s=http://a", "--forgejo-token", "t", "--self-url", "http://x", "--matrix-room-routing",
        "Bound"},
       R"(invalid --matrix-room-routing "Bound": expected any or bound)"},
      {{"--slot", "s=http://a", "--forgejo-token", "t", "--self-url", "http://x", "--port", "70000"},
       "invalid --port 70000: expected 0 to 65535"},
      {{"--slot", "s=http://a", "--forgejo-token", "t", "--self-url", "http://x", "--port", "-1"},
       "invalid --port -1: expected 0 to 65535"},
      {{"--slot", "s=http://a", "--forgejo-token", "t", "--self-url", "http://x", "--etcd", "a:2379,,b:2379"},
       R"(invalid --etcd "a:2379,,b:2379": expected host:port,host:port,...)"},
      {{"--slot", "s=http://a", "--forgejo-token", "t", "--self-url", "http://x", "--etcd", "a:2379",
        "--etcd-lease", "1s"},
       "invalid --etcd-lease 1s: expected at least 2s"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"dispatcher", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KorvaRun run = runKorva(args);
    EXPECT_EQ(run.exitStatus, 1) << c.error;
    // The message is expected twice: on the first line after "Error: " and alone on the last line.
    // What stands between the two is left open.
    EXPECT_TRUE(run.err.starts_with("Error: " + c.error + "\n")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + c.error + "\n")) << run.err;
    // Two rows pass the word SECRET as a slot token, once after a slot name and once without one.
    // In the second the whole value may be a token, so the message cannot quote it.
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos) << "a token was shown: " << run.err;
  }
}

TEST_F(DispatcherRun, RoutesThroughTheRelayAndDeregistersOnSigterm) {
  RelayDaemon relay;
  auto& slot1 = addSlot("slot-1");
  // The last argument keeps start() from adding --no-relay, which would contradict the --relay
  // given here.
  start({"--relay", relay.url(), "--slot-token", "slot-1=slot-1-token"}, /*relay=*/true);
  // Read without waiting, so the test also pins the order: the registration is in place by the
  // time the listening line is printed. It has no issue field, which is why the log speaks of a
  // wildcard.
  EXPECT_EQ(relay.registrations(), R"([{"repo":"opsowner/korva","url":")" + url() + "/wakeup\"}]\n");
  EXPECT_TRUE((*process)->waitForErr("dispatcher: registered wildcard with relay relay=" + relay.url() +
                                     " repo=opsowner/korva url=" + url() + "/wakeup"));

  auto forwarded =
      httpCall("POST", relay.url() + "/event",
               R"({"event":"issue_comment","repo":"opsowner/korva","issue":42,"title":"T","user":"alice",)"
               R"("comment":"/claude fix it"})");
  EXPECT_EQ(forwarded.body, "{\"queued\":1}\n");
  // The relay's answer says only that the event was queued, so the slot may get its message after
  // the call has returned.
  ASSERT_TRUE(waitUntil([&] { return !slot1.messages().empty(); }));
  ASSERT_EQ(slot1.messages().size(), 1u);
  // Without the event token the slot's token stays with the dispatcher (acknowledgements still use it).
  EXPECT_EQ(
      slot1.messages()[0],
      R"({"dispatcher_url":")" + url() +
          R"(","event":"dispatch","intent":"fix it","issue":42,"repo":"opsowner/korva","slot_name":"slot-1",)"
          R"("title":"T","user":"alice"})");
  EXPECT_NE((*process)->err().find("dispatcher: warning: KORVA_EVENT_TOKEN not set: the Forgejo tokens of "
                                   "slot-1 left out of dispatch messages"),
            std::string::npos)
      << (*process)->err();
  // The acknowledgement is a separate call to Forgejo, so a message seen at the slot does not mean
  // that this one has arrived too.
  ASSERT_TRUE(forgejo.waitForRequests(1));
  auto ack = forgejo.requests()[0];
  EXPECT_EQ(ack.path, "/api/v1/repos/opsowner/korva/issues/42/comments");
  // start() also passes dispatcher-token through --forgejo-token; the slot's own token takes
  // precedence for an issue that slot picked up.
  EXPECT_EQ(ack.headers.get("Authorization"), "token slot-1-token");
  EXPECT_EQ(ack.body, R"({"body":"Picked up by **slot-1** — I'll get started on: fix it"})");

  EXPECT_EQ(stop(), 0);
  EXPECT_NE((*process)->err().find("dispatcher: shutting down...\n"), std::string::npos);
  // Looked at after the process has exited, so the deregistration must be finished before the exit
  // and not merely under way.
  EXPECT_EQ(relay.registrations(), "[]\n");
}

TEST_F(DispatcherRun, NoRelayServesUntilSigterm) {
  addSlot("slot-1");
  start({});
  EXPECT_TRUE((*process)->waitForErr(
      "dispatcher: --no-relay set — skipping relay registration; Forgejo events disabled"));
  EXPECT_EQ(stop(), 0);
  EXPECT_NE((*process)->err().find("dispatcher: shutting down..."), std::string::npos);
}

// Started under a soft limit on open files below the connections it is to hold (the usual 1024 is the same
// fault at a larger scale), the dispatcher still accepts and answers every one of them.
TEST_F(DispatcherRun, HoldsMoreConnectionsThanTheSoftOpenFileLimitItStartedWith) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  constexpr int kConnections = 200;
  // The dispatcher needs descriptors for its own files and sockets besides the 200 connections, so
  // twice that number is asked for: a hard limit of 256 skips the test, one of 4096 runs it.
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 2 * kConnections)
    GTEST_SKIP() << "the hard limit on open files (" << original.rlim_max << ") is too low to show it";
  addSlot("slot-1");
  {
    // The dispatcher inherits the lowered limit; this process gets its own back at once.
    struct Restore {
      rlimit limit;
      // Runs at the end of the block, also when an ASSERT returns early. The limit counts for this
      // whole process, so without it the 200 client sockets opened below would run into 64.
      ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{original};
    rlimit low = original;
    // Only the soft limit goes down. An unprivileged process may raise its soft limit up to the
    // hard one but cannot raise the hard one again, so lowering both would leave neither the
    // dispatcher nor Restore a way back.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    start({});
  }
  std::vector<std::unique_ptr<RawConnection>> connections;
  // All 200 are opened and kept before the first request is sent, so they exist at the same time.
  for (int i = 0; i < kConnections; ++i) connections.push_back(std::make_unique<RawConnection>(port));
  // A connect can succeed while the connection still waits in the kernel's backlog, so only an
  // answer proves that it was accepted. Indexes 100 and 199 lie beyond the lowered limit of 64.
  for (int i : {0, kConnections / 2, kConnections - 1}) {
    connections[i]->send("GET /healthz HTTP/1.1\r\nHost: dispatcher\r\n\r\n");
    EXPECT_TRUE(connections[i]->readUntil("HTTP/1.1 200 OK")) << "connection " << i;
  }
}

TEST_F(DispatcherRun, AnswersEveryHttpErrorAsDocumented) {
  addSlot("slot-1");
  start({});
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // Well-formed JSON, so the size is the only reason left to refuse it.
  std::string longEvent = R"({"event":"action_run","title":")" + std::string(70000, 'x') + R"("})";
  // A known path with the wrong method gives 405 and an unknown path 404; /slots/extra shows that
  // a known path does not match as a prefix. "null" parses as JSON but is refused as a broadcast,
  // and a pr of 0 counts as missing. The rows run in order against one dispatcher, so the last one
  // also shows that none before it left anything in the queue.
  const Case cases[] = {
      {"GET", "/wakeup", "", 405, "method not allowed\n"},
      {"POST", "/slots", "", 405, "method not allowed\n"},
      {"GET", "/slots/extra", "", 404, "404 page not found\n"},
      {"GET", "/nowhere", "", 404, "404 page not found\n"},
      {"POST", "/wakeup", "{", 400, "invalid JSON\n"},
      {"POST", "/wakeup", longEvent, 413, "request body too large\n"},
      {"POST", "/slot/free", "{}", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":"slot-9"})", 404, "unknown slot\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":0})", 400, "slot and pr are required\n"},
      {"POST", "/broadcast", "null", 400, "invalid JSON\n"},
      {"DELETE", "/healthz", "", 200, ""},
      {"GET", "/queue", "", 200, "[]\n"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = httpCall(c.method, url() + c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.path;
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(DispatcherRun, RestartKeepsBusySlotsWhoseListenerAnswers) {
  auto& slot1 = addSlot("slot-1");
  auto& slot2 = addSlot("slot-2");
  start({});
  comment(41, "/claude one");
  comment(42, "/claude two");
  post("/slot/opened-pr", R"({"slot":"slot-2","pr":180})");
  // There is no wait here: the check relies on the dispatcher handing an event to a free slot
  // before it answers the /wakeup request.
  ASSERT_EQ(slot1.messages().size() + slot2.messages().size(), 2u);
  ASSERT_EQ(stop(), 0);

  // Stopped between the two runs, so the saved state calls both slots busy while only slot-1 still
  // has a listener. The entry stays in the map, so the second start passes the same two --slot
  // flags.
  slot2.stop();
  start({});
  auto slots = json::parse(httpCall("GET", url() + "/slots").body);
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ((*slots)["slots"]["slot-1"]["status"], "busy");
  EXPECT_EQ((*slots)["slots"]["slot-1"]["assigned_issue"], 41);
  EXPECT_EQ((*slots)["slots"]["slot-2"]["status"], "free");
  EXPECT_FALSE((*slots)["slots"]["slot-2"].contains("assigned_issue"));
  // Freeing the slot drops the issue it was assigned but not the pull request it reported, which
  // is a separate record.
  EXPECT_EQ((*slots)["slots"]["slot-2"]["opened_pr"], 180);
  EXPECT_NE((*process)->err().find("dispatcher: load: slot slot-2 was busy (issue=42) but healthz failed"),
            std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// The relay delivers an event again when it did not hear back: the dispatcher acts on each delivery id
// once, also after it was killed and restarted on its state file, and passes the id on to the slot.
TEST_F(DispatcherRun, ActsOnEachDeliveryOnceAlsoAfterAKill) {
  auto& slot1 = addSlot("slot-1");
  const std::string event =
      R"({"event":"issue_comment","repo":"opsowner/korva","issue":42,"title":"T","user":"alice",)"
      R"("comment":"/claude fix it","delivery":"9f1c-d1"})";
  // Counts over the whole life of the fake, which outlives the dispatcher, so a result of 1 after
  // the restart covers both runs together. The full path is compared, so issue 4 would not match
  // issue 42.
  const auto acksOn = [&](int issue) {
    return std::ranges::count_if(forgejo.requests(), [&](const RecordedRequest& request) {
      return request.path == fmt::format("/api/v1/repos/opsowner/korva/issues/{}/comments", issue);
    });
  };
  // The acknowledgements are posted in order: once the marker's is in, a repeat's would be too.
  const auto settled = [&](int marker) {
    // Each call needs an issue number not used before: a second call with 1 would find the old
    // acknowledgement and return at once. The only slot is already busy with issue 42, so the
    // marker waits in the queue and adds no message to the slot; only its acknowledgement is seen.
    comment(marker, "/claude marker");
    return waitUntil([&] { return acksOn(marker) == 1; });
  };

  start({});
  EXPECT_EQ(post("/wakeup", event).status, 200);
  // The repeat gets the same 200 as the first, so a sender that missed an answer has no cause to
  // try again.
  EXPECT_EQ(post("/wakeup", event).status, 200);
  ASSERT_TRUE(settled(1));
  ASSERT_EQ(slot1.messages().size(), 1u);
  EXPECT_EQ(
      slot1.messages()[0],
      R"({"delivery":"9f1c-d1","dispatcher_url":")" + url() +
          R"(","event":"dispatch","intent":"fix it","issue":42,"repo":"opsowner/korva","slot_name":"slot-1",)"
          R"("title":"T","user":"alice"})");
  EXPECT_EQ(acksOn(42), 1);
  EXPECT_NE((*process)->err().find("dispatcher: delivery 9f1c-d1 handled before — \"issue_comment\" event "
                                   "for issue=42 repo=opsowner/korva ignored"),
            std::string::npos)
      << (*process)->err();

  (*process)->signal(SIGKILL);
  // SIGKILL cannot be caught, so nothing can be saved on the way out: what the next run knows was
  // on disk before. wait() reports death by a signal as 128 plus its number, here 128 + 9 = 137.
  ASSERT_EQ((*process)->wait(std::chrono::seconds(10)), 128 + SIGKILL);
  start({});
  EXPECT_EQ(post("/wakeup", event).status, 200);
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(slot1.messages().size(), 1u);
  EXPECT_EQ(acksOn(42), 1);
  // The state file keeps its own format: the ids are kept beside it.
  EXPECT_EQ(readFile(stateFile).find("9f1c-d1"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// Killed while a queued element was out for delivery to a slot, the dispatcher gives it to that slot
// again after the restart (the slot may have it: the same delivery id lets it tell), not to another.
TEST_F(DispatcherRun, AQueuedElementOutForDeliveryAtAKillGoesToTheSameSlotAgain) {
  auto& slot1 = addSlot("slot-1");
  HeldServer slot2;  // takes the delivery and does not answer until released
  // Health checks are answered even while deliveries are held, so the slot looks alive although
  // its /wakeup request hangs.
  slot2.server.on("GET", "/healthz", jsonResponse(200, R"({"slot":"slot-2","status":"ok"})"));
  // Seeds a state in which the outcome is fixed: slot-1 is busy with issue 3 and slot-2 is free,
  // so the one queued element can only go to slot-2 on the first start.
  writeFile(
      stateFile,
      R"({"slots":{"slot-1":{"status":"busy","assigned_issue":3,"assigned_repo":"opsowner/korva",)"
      R"("assigned_at":"2026-01-02T03:04:05Z"},"slot-2":{"status":"free","assigned_at":"0001-01-01T00:00:00Z"}},)"
      R"("queue":[{"evt":{"event":"issue_comment","repo":"opsowner/korva","issue":7,"delivery":"d-7"},)"
      R"("intent":"seven"}]})",
      0600);
  // slot-2 is a HeldServer and not in the slots map, so its flag has to be passed by hand, and in
  // both runs.
  const std::vector<std::string> secondSlot = {"--slot", "slot-2=" + slot2.server.url()};
  start(secondSlot);
  ASSERT_TRUE(waitUntil([&] { return slot2.server.requestsTo("POST", "/wakeup").size() == 1; }));
  // slot-1 is free before the kill: without a record of where the element went, it would be the first
  // free slot after the restart.
  ASSERT_EQ(post("/slot/free", R"({"slot":"slot-1"})").status, 200);
  (*process)->signal(SIGKILL);
  ASSERT_EQ((*process)->wait(std::chrono::seconds(10)), 128 + SIGKILL);
  // Let go before the restart: the second delivery needs an answer, or the element would never
  // leave the queue.
  slot2.release();

  start(secondSlot);
  // Two in all: the request held in the first run and its repeat.
  ASSERT_TRUE(waitUntil([&] { return slot2.server.requestsTo("POST", "/wakeup").size() == 2; }))
      << (*process)->err();
  // The server has recorded the request before the dispatcher has handled the answer, so the queue
  // is polled until it is empty instead of being read once.
  ASSERT_TRUE(waitUntil([&] { return httpCall("GET", url() + "/queue").body == "[]\n"; }));
  for (const auto& delivery : slot2.server.requestsTo("POST", "/wakeup"))
    EXPECT_EQ(json::parse(delivery.body)->at("delivery"), "d-7") << delivery.body;
  EXPECT_TRUE(slot1.messages().empty());
  auto slots = json::parse(httpCall("GET", url() + "/slots").body);
  EXPECT_EQ((*slots)["slots"]["slot-2"]["assigned_issue"], 7);
  EXPECT_EQ(stop(), 0);
}

TEST_F(DispatcherRun, QueueDrainsWhenASlotReportsFree) {
  auto& slot1 = addSlot("slot-1");
  start({});
  comment(1, "/claude first");
  comment(2, "/claude second");
  // Issue 1 takes the only slot and issue 2 has to wait, which leaves a queue of one.
  EXPECT_EQ(json::parse(httpCall("GET", url() + "/slots").body)->at("queue_length"), 1);
  EXPECT_EQ(post("/slot/free", R"({"slot":"slot-1"})").status, 200);
  // The count of 2 includes the message for issue 1, so index 1 below is the element that came
  // from the queue.
  ASSERT_TRUE(waitUntil([&] { return slot1.messages().size() == 2; }));
  EXPECT_EQ(json::parse(slot1.messages()[1])->at("intent"), "second");
  ASSERT_TRUE(waitUntil([&] { return httpCall("GET", url() + "/queue").body == "[]\n"; }));
  EXPECT_EQ(stop(), 0);
}

TEST_F(DispatcherRun, BroadcastReachesEverySlot) {
  auto& slot1 = addSlot("slot-1");
  auto& slot2 = addSlot("slot-2");
  start({});
  KorvaRun run =
      runKorva({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port), "--message", "hi"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "{\"failed\":0,\"sent\":2}\n");
  ASSERT_EQ(slot1.messages().size(), 1u);
  // Without --event the event name is "broadcast". The second run gives --event alone and still
  // sends a message field, left empty.
  EXPECT_EQ(slot2.messages().at(0), R"({"event":"broadcast","message":"hi"})");

  run =
      runKorva({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port), "--event", "restart"});
  EXPECT_EQ(run.out, "{\"failed\":0,\"sent\":2}\n");
  EXPECT_EQ(slot1.messages().at(1), R"({"event":"restart","message":""})");
  EXPECT_EQ(stop(), 0);

  // The dispatcher has been stopped, so nothing listens on its port and the command fails on the
  // connection itself, not on an answer.
  run = runKorva({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port)});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("Error: posting to dispatcher: ")) << run.err;
}

TEST(DispatcherBroadcast, ReportsAnErrorAnswer) {
  FakeHttpServer dispatcher;
  // Both the status and the body have to show up in the command's error line, so the user sees the
  // dispatcher's own reason.
  dispatcher.on("POST", "/broadcast", FakeResponse{.status = 400, .body = "invalid JSON\n"});
  KorvaRun run =
      runKorva({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(dispatcher.port())});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("Error: dispatcher returned HTTP 400: invalid JSON\n")) << run.err;
}

TEST(DispatcherRunPort, BusyPortIsAnErrorBeforeRegistering) {
  FakeHttpServer occupant;
  FakeHttpServer relay;
  // The relay would accept a registration, so the empty request list at the end proves that the
  // port is bound before the relay is contacted. Registering first would announce a URL which
  // another process answers.
  relay.on("POST", "/register", FakeResponse{201, ""});
  FakeSlot slot("slot-1");
  KorvaRun run = runKorva({"dispatcher", "run", "--relay", relay.url(), "--port",
                           std::to_string(occupant.port()), "--self-url", "http://x", "--forgejo-token", "t",
                           "--state-file", "", "--slot", "slot-1=" + slot.url()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("address already in use"), std::string::npos) << run.err;
  EXPECT_TRUE(relay.requests().empty());
}

// The dispatcher against a relay that takes requests and never answers them.
class DispatcherHungRelay : public ::testing::Test {
 protected:
  // Unlike the other fixture's start(), this one waits for nothing, because how far the dispatcher
  // gets depends on what the relay answers. Each test waits for the point it needs.
  void start() {
    port = freePort();
    process = std::make_unique<KorvaProcess>(
        KorvaInvocation{.args = {"dispatcher", "run", "--relay", relay.server.url(), "--port",
                                 std::to_string(port), "--self-url", "http://x", "--forgejo-token", "t",
                                 "--state-file", "", "--slot", "slot-1=" + slot.url()}});
  }
  std::optional<int> waitForExit(std::chrono::seconds limit) {
    auto status = (*process)->wait(limit);
    EXPECT_TRUE(status.has_value()) << (*process)->err();
    return status;
  }

  HeldServer relay;
  FakeSlot slot{"slot-1"};
  int port = 0;
  std::unique_ptr<KorvaProcess> process;
};

TEST_F(DispatcherHungRelay, ASignalEndsTheRegistration) {
  start();
  // Makes sure the signal falls into the unanswered registration and not before it.
  ASSERT_TRUE(relay.server.waitForRequests(1));
  (*process)->signal(SIGINT);
  // Well before the relay call's own time limit.
  EXPECT_EQ(waitForExit(std::chrono::seconds(5)), 0);
  // The listening line comes only after the registration, so it must be absent when that call was
  // cut short.
  EXPECT_EQ((*process)->err().find("listening"), std::string::npos) << (*process)->err();
}

TEST_F(DispatcherHungRelay, ASecondSignalEndsTheDeregistration) {
  // Only the POST gets an answer. The DELETE on the same path stays held, so the start succeeds
  // and the shutdown hangs.
  relay.server.on("POST", "/register", FakeResponse{201, ""});
  start();
  ASSERT_TRUE((*process)->waitForErr("dispatcher: listening on")) << (*process)->err();
  (*process)->signal(SIGTERM);
  // The registration is the first request and the DELETE the second. Waiting for it matters
  // because two equal signals sent in quick succession can merge into one while the first is still
  // pending.
  ASSERT_TRUE(relay.server.waitForRequests(2));  // the DELETE, unanswered
  (*process)->signal(SIGTERM);
  // 128 + 15 = 143 tells the forced end from an orderly one, which gives 0. Five seconds is below
  // the relay call's limit, so the time limit cannot be what ended it.
  EXPECT_EQ(waitForExit(std::chrono::seconds(5)), 128 + SIGTERM);
}

TEST_F(DispatcherHungRelay, TheDeregistrationHasATimeLimit) {
  relay.server.on("POST", "/register", FakeResponse{201, ""});
  start();
  ASSERT_TRUE((*process)->waitForErr("dispatcher: listening on")) << (*process)->err();
  (*process)->signal(SIGTERM);
  // The relay call's 10-second limit and a margin.
  EXPECT_EQ(waitForExit(std::chrono::seconds(25)), 0);
  // The exit status is still 0, so the log is the only place where the failure shows. The text
  // after the colon is the cause and is not pinned.
  EXPECT_NE((*process)->err().find("dispatcher: deregister failed: Delete \"" + relay.server.url() +
                                   "/register\": "),
            std::string::npos)
      << (*process)->err();
}

}  // namespace
}  // namespace korva::testing
