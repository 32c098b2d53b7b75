#include "relay/event_router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/log.h"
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

size_t waitingFiles(const std::string& dir) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.path().extension() == ".json") ++count;
  return count;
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
  EXPECT_EQ(waitingFiles(dir.file("outbox")), 0u);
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
  ASSERT_TRUE(router.add(refusingListener()));
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(*router.route({.Repo = "o/r"}, R"({"event":"x","repo":"o/r","n":)" + std::to_string(i) + "}"),
              1u);
  EXPECT_EQ(waitingFiles(dir.file("outbox")), 2u);
  std::string kept;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("outbox")))
    if (entry.path().extension() == ".json") kept += testing::readFile(entry.path().string());
  EXPECT_EQ(kept.find(R"("n":1)"), std::string::npos) << kept;
  EXPECT_EQ(router.dropped(), 1u);
  EXPECT_TRUE(log.has("relay: dropped the oldest event waiting for"));
  EXPECT_EQ(added(R"(korva_relay_outbox_dropped_total{reason="limit"})"), 1);
  EXPECT_EQ(testing::seriesValue(processMetrics().scrape(), "korva_relay_outbox_depth"), 2);
  EXPECT_EQ(testing::seriesValue(processMetrics().scrape(), "korva_relay_registrations"), 1);
  // The refusing listener is tried, fails, and waits for its next attempt.
  EXPECT_TRUE(testing::waitUntil([&] { return added("korva_relay_outbox_retries_total") >= 1; }));
}

}  // namespace
}  // namespace korva::relay
