#include "relay/event_router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "base/log.h"
#include "relay/outbox_journal.h"
#include "relay/registrations.h"
#include "relay/metrics.h"
#include "support/fake_http_server.h"
#include "support/free_port.h"
#include "support/metric_series.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::relay {
namespace {

using namespace std::chrono_literals;

struct CapturedLog {
  std::mutex mu;
  std::string lines;
  CapturedLog() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines += line;
    });
  }
  ~CapturedLog() { setLogSink({}); }
  bool has(std::string_view text) {
    std::lock_guard lock(mu);
    return lines.find(text) != std::string::npos;
  }
};

agentRegistration refusingListener() {
  return {"o/r", 0, "", "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/wakeup"};
}

// The bodies waiting on disk for the registrations, read from a copy of the outbox journal (the router
// keeps the journal open).
std::vector<std::string> waitingBodies(const std::string& dataDir,
                                       const std::vector<agentRegistration>& registrations) {
  testing::TempDir copy;
  testing::writeFile(copy.file("journal"), testing::readFile(dataDir + "/outbox/journal"), 0600);
  std::set<std::string> known;
  for (const agentRegistration& registration : registrations) known.insert(registrationId(registration));
  OutboxJournal journal(copy.file("journal"));
  auto events = journal.open(known);
  EXPECT_TRUE(events) << events.error().message();
  std::vector<std::string> out;
  if (events)
    for (const journalEvent& event : *events) out.push_back(*event.body);
  return out;
}

TEST(EventRouter, DropsARegistrationWhoseListenerHasFailedForADay) {
  CapturedLog log;
  testing::TempDir dir;
  MapEnvironment env;
  FakeClock clock(std::chrono::system_clock::now());
  testing::FakeHttpServer listener;
  listener.on("POST", "/wakeup", testing::FakeResponse{200, ""});
  const agentRegistration alive{"o/r", 0, "", listener.url() + "/wakeup"};
  const agentRegistration dead = refusingListener();
  {
    EventRouter router({.dataDir = dir.path()}, env, clock);
    ASSERT_TRUE(router.open());
    ASSERT_TRUE(router.add(dead));
    ASSERT_TRUE(router.add(alive));
    ASSERT_EQ(*router.route({.Repo = "o/r"}, R"({"event":"x","repo":"o/r"})"), 2u);
    ASSERT_TRUE(testing::waitUntil([&] {
      router.checkFailures();
      return testing::readFile(dir.file("registrations.json")).find("failing_since") != std::string::npos;
    }));
    clock.advance(23h);
    router.checkFailures();
    EXPECT_EQ(router.registrations().size(), 2u);
  }
  // The failing spell carries on across a restart.
  EventRouter router({.dataDir = dir.path()}, env, clock);
  ASSERT_TRUE(router.open());
  clock.advance(2h);
  router.checkFailures();
  EXPECT_EQ(router.registrations(), std::vector<agentRegistration>{alive});
  EXPECT_TRUE(
      log.has("relay: dropping the registration of " + dead.URL + " for o/r: its listener has failed since"));
  EXPECT_EQ(waitingBodies(dir.path(), {dead, alive}), std::vector<std::string>{});
}

TEST(EventRouter, KeepsTheNewestEventsWithinTheCountBound) {
  CapturedLog log;
  testing::TempDir dir;
  MapEnvironment env;
  SystemClock clock;
  EventRouter router({.dataDir = dir.path(), .bounds = {.maxEvents = 2, .firstRetry = 1min}}, env, clock);
  const auto gauges = exportRouterGauges(router);
  const std::string before = processMetrics().scrape();
  const auto added = [&](const std::string& series) {
    return testing::seriesValue(processMetrics().scrape(), series) - testing::seriesValue(before, series);
  };
  ASSERT_TRUE(router.open());
  const agentRegistration listener = refusingListener();
  ASSERT_TRUE(router.add(listener));
  const auto event = [](int n) { return R"({"event":"x","repo":"o/r","n":)" + std::to_string(n) + "}"; };
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(*router.route({.Repo = "o/r"}, event(i)), 1u);
  EXPECT_EQ(waitingBodies(dir.path(), {listener}), (std::vector<std::string>{event(2), event(3)}));
  EXPECT_EQ(router.dropped(), 1u);
  EXPECT_TRUE(log.has("relay: dropped the oldest event waiting for"));
  EXPECT_EQ(added(R"(korva_relay_outbox_dropped_total{reason="limit"})"), 1);
  EXPECT_EQ(testing::seriesValue(processMetrics().scrape(), "korva_relay_outbox_depth"), 2);
  EXPECT_EQ(testing::seriesValue(processMetrics().scrape(), "korva_relay_registrations"), 1);
  // The refusing listener is tried, fails, and waits for its next attempt.
  EXPECT_TRUE(testing::waitUntil([&] { return added("korva_relay_outbox_retries_total") >= 1; }));
}

// A relay that kept its outbox as a file per event (a directory per registration) left events waiting:
// they are delivered after the upgrade, in their order, and the old files go.
TEST(EventRouter, DeliversWhatWaitedInTheEarlierLayout) {
  testing::TempDir dir;
  MapEnvironment env;
  SystemClock clock;
  testing::FakeHttpServer listener;
  listener.on("POST", "/wakeup", testing::FakeResponse{200, ""});
  const agentRegistration registration{"o/r", 0, "", listener.url() + "/wakeup"};
  {
    EventRouter router({.dataDir = dir.path()}, env, clock);
    ASSERT_TRUE(router.open());
    ASSERT_TRUE(router.add(registration));
  }
  const std::string old = dir.file("outbox/" + registrationId(registration));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  testing::writeFile(fmt::format("{}/{:020}-{}.json", old, 12, ms), R"({"n":12})", 0600);
  testing::writeFile(fmt::format("{}/{:020}-{}.json", old, 9, ms), R"({"n":9})", 0600);
  testing::writeFile(fmt::format("{}/{:020}-{}.json.tmp123", old, 13, ms), R"({"n":)", 0600);
  testing::writeFile(dir.file("outbox/0123456789abcdef01234567/00000000000000000001-1.json"), "{}", 0600);

  EventRouter router({.dataDir = dir.path()}, env, clock);
  ASSERT_TRUE(router.open());
  ASSERT_TRUE(listener.waitForRequests(2));
  std::vector<std::string> bodies;
  for (const auto& request : listener.requests()) bodies.push_back(request.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"n":9})", R"({"n":12})"}));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_FALSE(std::filesystem::exists(dir.file("outbox/0123456789abcdef01234567")));
}

}  // namespace
}  // namespace korva::relay
