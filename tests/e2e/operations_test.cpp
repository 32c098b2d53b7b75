// The three daemons as an operator runs them: probes, metrics that Prometheus' own tools accept and that a
// real Prometheus scrapes, JSON logs in which one delivery can be followed from the relay to its slot.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "net/url.h"
#include "support/child_process.h"
#include "support/fake_forgejo_webhooks.h"
#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/free_port.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

// Runs the relay, the dispatcher and a slot's listener as processes joined through loopback ports.
// They start in that order, each waited for by its ready line. A signed webhook posted to the
// relay travels through the dispatcher to the listener, which records it in wakeup.log; the tests
// observe that path through probes, metrics, logs and that file. Stopping is done at most once,
// because a test may stop the daemons early to read their full output. The settings test at the
// end uses no daemon, only a fake relay.
const std::string kSecret = "hook-secret";
// Shared by all three daemons; the tests present it as a query parameter and Prometheus as
// authorization credentials.
const std::string kToken = "event-token-1";
const std::string kSlot = "korva-slot-1";

std::string local(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The relay, a dispatcher with one slot and that slot's wakeup listener, all logging JSON and all behind
// the event token.
class Operations : public ::testing::Test {
 protected:
  // A failed assertion returns at once and leaves the later pointers null; TearDown still runs, so
  // stopping has to cope with that.
  void SetUp() override {
    // Answers whatever the dispatcher posts to Forgejo with a plain success.
    forgejo.setHandler([](const ServerRequest&, ServerResponse& response) {
      response.status = 201;
      response.body = "{}";
    });
    const std::map<std::string, std::string> tokenEnv = {{"KORVA_EVENT_TOKEN", kToken}};
    // A copy, so that the webhook secret goes to the relay alone.
    auto relayEnv = tokenEnv;
    relayEnv["KORVA_WEBHOOK_SECRET"] = kSecret;
    relay = std::make_unique<KorvaProcess>(KorvaInvocation{
        .args = {"relay", "run", "--listen-address", "127.0.0.1", "--port", std::to_string(relayPort),
                 "--data-dir", dir.file("relay"), "--reconcile-interval=0", "--log-format", "json"},
        .env = relayEnv});
    // The dispatcher is pointed at this port next, so the relay must be listening first.
    ASSERT_TRUE((*relay)->waitForErr("relay: listening on")) << (*relay)->err();

    // The slot's address is handed over before its listener runs. That works because no comment is
    // sent until SetUp has finished.
    dispatcher = std::make_unique<KorvaProcess>(
        KorvaInvocation{.args = {"dispatcher",       "run",
                                 "--listen-address", "127.0.0.1",
                                 "--port",           std::to_string(dispatcherPort),
                                 "--self-url",       local(dispatcherPort),
                                 "--relay",          local(relayPort),
                                 "--forgejo-url",    forgejo.url(),
                                 "--forgejo-token",  "t",
                                 "--state-file",     dir.file("state.json"),
                                 "--slot",           kSlot + "=" + local(listenerPort),
                                 "--log-format",     "json"},
                        .env = tokenEnv});
    ASSERT_TRUE((*dispatcher)->waitForErr("dispatcher: listening on")) << (*dispatcher)->err();

    // The slot name and port must match the dispatcher's --slot entry, or work for the slot would
    // not reach this listener.
    listener = std::make_unique<KorvaProcess>(
        KorvaInvocation{.args = {"agent", "wakeup", "--all", "--relay", local(relayPort), "--url",
                                 local(listenerPort) + "/wakeup", "--listen-address", "127.0.0.1", "--port",
                                 std::to_string(listenerPort), "--slot", kSlot, "--log-file",
                                 dir.file("wakeup.log"), "--log-format", "json"},
                        .env = tokenEnv});
    ASSERT_TRUE((*listener)->waitForErr("wakeup listener ready on")) << (*listener)->err();
  }

  void TearDown() override { stopAll(); }

  // Stops the daemons, the listener first; each ends with status 0 and its whole output read.
  void stopAll() {
    // exchange returns the old value while setting the flag: the first call goes on, and the one
    // from TearDown after a test's own call returns here.
    if (std::exchange(stopped, true)) return;
    for (auto* daemon : {listener.get(), dispatcher.get(), relay.get()}) {
      // Null when SetUp ended before starting this daemon.
      if (!daemon) continue;
      (*daemon)->signal(SIGTERM);
      // No exit status within 10 seconds is an empty optional, which does not equal 0 and so
      // fails. EXPECT lets the loop go on to the remaining daemons.
      EXPECT_EQ((*daemon)->wait(10s), 0) << (*daemon)->err();
    }
  }

  // The signature covers the exact bytes of the body, so the same string is signed and sent.
  // Comment ids follow from the issue (42 gives 1042), so different issues never share one. A
  // failed assertion leaves only this helper, not the calling test.
  void comment(std::int64_t issue, const std::string& delivery) {
    const std::string body =
        issueCommentPayload({.issue = issue, .commentId = 1000 + issue, .body = "/claude look at it"});
    auto answer = sendForgejoWebhook(local(relayPort) + "/forgejo",
                                     forgejoDeliveryHeaders("issue_comment", delivery, kSecret, body), body);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  struct Daemon {
    std::string name;
    int port;
  };
  std::vector<Daemon> daemons() const {
    return {{"relay", relayPort}, {"dispatcher", dispatcherPort}, {"listener", listenerPort}};
  }

  // Members are destroyed in reverse order, so the directory and the fake Forgejo outlive the
  // processes that use them.
  TempDir dir;
  FakeHttpServer forgejo;
  // All ports are picked before anything starts, since the dispatcher needs the listener's port
  // ahead of the listener.
  int relayPort = freePort();
  int dispatcherPort = freePort();
  int listenerPort = freePort();
  std::unique_ptr<KorvaProcess> relay;
  std::unique_ptr<KorvaProcess> dispatcher;
  std::unique_ptr<KorvaProcess> listener;
  bool stopped = false;
};

// Runs a program to its end with the input on standard input; its exit status and both outputs.
struct ToolRun {
  // Empty if the program did not end in time, which also fails a comparison with 0.
  std::optional<int> status;
  std::string output;
};
// The outputs are joined, standard output first, so their lines are not in the order they were
// written.
ToolRun runTool(std::vector<std::string> argv, std::string input = "") {
  ChildProcess tool(
      ChildSpec{.argv = std::move(argv), .env = {"PATH=/usr/bin:/bin"}, .input = std::move(input)});
  auto status = tool.wait(30s);
  return {status, tool.out() + tool.err()};
}

// Both programs must be there: one test leaves out its promtool step without them, the other is
// skipped.
bool havePrometheus() {
  return ::access("/usr/bin/prometheus", X_OK) == 0 && ::access("/usr/bin/promtool", X_OK) == 0;
}

TEST_F(Operations, EveryDaemonAnswersItsProbesAndServesMetricsBehindTheEventToken) {
  for (const Daemon& daemon : daemons()) {
    SCOPED_TRACE(daemon.name);
    const std::string base = local(daemon.port);
    // Probes are called without the token and must answer all the same, while /metrics must refuse
    // such a call with 401.
    EXPECT_EQ(httpCall("GET", base + "/livez").body, "ok\n");
    const HttpAnswer ready = httpCall("GET", base + "/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ok\n");
    EXPECT_EQ(httpCall("GET", base + "/metrics").status, 401);
    const HttpAnswer metrics = httpCall("GET", base + "/metrics?token=" + kToken);
    ASSERT_EQ(metrics.status, 200);
    // The content type of Prometheus' text exposition format.
    EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics.body.find("korva_build_info{"), std::string::npos) << metrics.body;
    if (!havePrometheus()) continue;
    // promtool's linter: names, units, _total on counters, help texts.
    const ToolRun check = runTool({"/usr/bin/promtool", "check", "metrics"}, metrics.body);
    EXPECT_EQ(check.status, 0) << check.output << metrics.body;
  }
}

TEST_F(Operations, PrometheusScrapesTheQueueDepth) {
  if (!havePrometheus()) GTEST_SKIP() << "/usr/bin/prometheus is not installed (Debian package prometheus)";
  const int prometheusPort = freePort();
  // fmt reads doubled braces as literal ones; {0} is the token, used for both jobs, and {1} and
  // {2} are the two ports.
  const std::string config = fmt::format(R"(global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: korva-dispatcher
    authorization: {{credentials: {0}}}
    static_configs: [{{targets: ['127.0.0.1:{1}']}}]
  - job_name: korva-relay
    authorization: {{credentials: {0}}}
    static_configs: [{{targets: ['127.0.0.1:{2}']}}]
)",
                                         kToken, dispatcherPort, relayPort);
  writeFile(dir.file("prometheus.yml"), config);
  ChildProcess prometheus(
      ChildSpec{.argv = {"/usr/bin/prometheus", "--config.file=" + dir.file("prometheus.yml"),
                         "--storage.tsdb.path=" + dir.file("tsdb"),
                         "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                .env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path()}});

  // The slot takes the first request; the next two wait in the queue.
  comment(42, "d-42");
  // Nothing here reports the slot as done, so with three requests and one taken the depth settles
  // at 2 and stays there for the polling below.
  comment(43, "d-43");
  comment(44, "d-44");
  // Gives the first sample's value, or an empty string while Prometheus is not answering or has no
  // such series yet, so callers can simply poll. A sample is a pair of timestamp and value, the
  // value being a string; hence index 1 and the comparisons with "2" or "20".
  const auto query = [&](const std::string& expression) -> std::string {
    const HttpAnswer answer =
        httpCall("GET", local(prometheusPort) + "/api/v1/query?query=" + queryEscape(expression));
    if (answer.status != 200) return "";
    auto value = nlohmann::json::parse(answer.body, nullptr, false);
    if (value.is_discarded() || value["data"]["result"].empty()) return "";
    return value["data"]["result"][0]["value"][1].get<std::string>();
  };
  // Leaves time for Prometheus to start and scrape as well as for the queue to fill.
  EXPECT_TRUE(waitUntil([&] { return query("korva_dispatcher_queue_depth") == "2"; }, 60s))
      << query("korva_dispatcher_queue_depth") << prometheus.err();
  EXPECT_EQ(query("korva_dispatcher_queue_capacity"), "20");
  // The relay is a separate target with its own scrape times, so the dispatcher's figures being
  // there says nothing about this one. The sum merges series that differ in other labels.
  EXPECT_TRUE(waitUntil(
      [&] {
        return query("sum(korva_relay_events_received_total{outcome=\"queued\",type=\"issue_comment\"})") ==
               "3";
      },
      30s));
  EXPECT_EQ(query("korva_dispatcher_routing_decisions_total{reason=\"queued\"}"), "2");
  // Prometheus sets "up" to 1 only after a successful scrape, so the relay accepted the
  // credentials.
  EXPECT_EQ(query("up{job=\"korva-relay\"}"), "1");
}

// Every line a JSON object with time, level and msg.
std::vector<nlohmann::json> jsonLines(const std::string& stream) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(stream);
  for (std::string line; std::getline(in, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(value.is_object() && value.contains("time") && value.contains("level") &&
                value.contains("msg"))
        << line;
    if (value.is_object()) lines.push_back(std::move(value));
  }
  return lines;
}

// The fields must all be found in one and the same line, which may hold others too. Types count:
// the string "42" does not match the number 42.
bool anyLine(const std::vector<nlohmann::json>& lines, const nlohmann::json& fields) {
  for (const auto& line : lines) {
    bool all = true;
    // contains() has to come first, because operator[] on a const object must not be given a
    // missing key.
    for (const auto& [key, value] : fields.items()) all = all && line.contains(key) && line[key] == value;
    if (all) return true;
  }
  return false;
}

TEST_F(Operations, JsonLogsFollowOneDeliveryFromTheRelayToItsSlot) {
  comment(42, "d-follow");
  ASSERT_TRUE(waitUntil([&] {
    return readFile(dir.file("wakeup.log")).find("d-follow") != std::string::npos;
  })) << (*dispatcher)->err();
  // The listener may write its file before the dispatcher logs the handover, so stopping without
  // this wait could lose the line searched for below.
  ASSERT_TRUE((*dispatcher)->waitForErr("to slot=" + kSlot));
  // Every line of the whole run, shutdown included.
  stopAll();

  const auto relayLines = jsonLines((*relay)->err());
  const auto dispatcherLines = jsonLines((*dispatcher)->err());
  // Called only for its format checks; the lines themselves are not needed.
  jsonLines((*listener)->err());
  EXPECT_TRUE(anyLine(relayLines, {{"delivery", "d-follow"}, {"repo", "opsowner/korva"}, {"issue", "42"}}))
      << (*relay)->err();
  EXPECT_TRUE(anyLine(dispatcherLines, {{"delivery", "d-follow"}, {"issue", "42"}, {"slot", kSlot}}))
      << (*dispatcher)->err();
  const std::string wakeupLine = readFile(dir.file("wakeup.log"));
  // The relay's delivery id must come through the dispatcher unchanged, or the three logs could
  // not be matched.
  EXPECT_NE(wakeupLine.find(R"("delivery":"d-follow")"), std::string::npos) << wakeupLine;
}

TEST(RunTimeSettings, TheEnvironmentReplacesTheBuiltSettings) {
  FakeHttpServer relay;
  relay.on("POST", "/register", FakeResponse{201, ""});
  // One variable with a value and one set but empty, to tell the two cases apart.
  const std::map<std::string, std::string> env = {{"KORVA_RELAY_URL", relay.url()}, {"KORVA_LOKI_URL", ""}};

  const KorvaRun version = runKorva({"version"}, env);
  ASSERT_EQ(version.exitStatus, 0) << version.err;
  EXPECT_NE(version.out.find(fmt::format("KORVA_RELAY_URL              {} (environment)\n", relay.url())),
            std::string::npos)
      << version.out;
  // Set but empty: the built value stands.
  EXPECT_NE(version.out.find("KORVA_LOKI_URL               http"), std::string::npos) << version.out;
  // The search starts at this setting's own entry, so a "(built in)" of an earlier setting does
  // not count.
  EXPECT_NE(version.out.find(" (built in)\n", version.out.find("KORVA_LOKI_URL")), std::string::npos);
  EXPECT_EQ(runKorva({"--version"}, env).out, version.out);

  // No --relay flag is given, so the request can reach the fake only through KORVA_RELAY_URL.
  const KorvaRun registered =
      runKorva({"agent", "register", "--issue", "42", "--url", "http://127.0.0.1:1/wakeup"}, env);
  EXPECT_EQ(registered.exitStatus, 0) << registered.err;
  EXPECT_EQ(relay.requestsTo("POST", "/register").size(), 1u);
}

}  // namespace
}  // namespace korva::testing
