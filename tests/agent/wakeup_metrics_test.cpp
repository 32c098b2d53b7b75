// The listener's count of the events it was sent: surfaced, filtered, or a repeat of one surfaced before.
#include <gtest/gtest.h>

#include "agent/wakeup_listener.h"
#include "base/clock.h"
#include "core/metrics.h"
#include "support/metric_series.h"

namespace korva::agent {
namespace {

TEST(WakeupMetrics, EventsAreCountedAsSurfacedFilteredOrRepeated) {
  SystemClock clock;
  WakeupListener listener{ListenerSettings{.slot = "korva-slot-1", .eventFilter = {"dispatch"}},
                          [](std::string_view) {}, [](std::string_view) {}, [&] { return clock.now(); }};
  const std::string before = processMetrics().scrape();
  for (const char* body :
       {R"({"event":"dispatch","delivery":"d-1"})", R"({"event":"dispatch","delivery":"d-1"})",
        R"({"event":"action_run"})", R"({"event":"made-up"})"}) {
    ServerResponse response;
    listener.HandleWakeup(ServerRequest{.method = "POST", .path = "/wakeup", .body = body}, response);
    ASSERT_EQ(response.status, 200) << body;
  }
  const std::string after = processMetrics().scrape();
  const std::pair<std::string, double> expected[] = {
      {R"(korva_wakeup_events_received_total{outcome="surfaced",type="dispatch"})", 1},
      {R"(korva_wakeup_events_received_total{outcome="duplicate",type="dispatch"})", 1},
      {R"(korva_wakeup_events_received_total{outcome="filtered",type="action_run"})", 1},
      // A type of the sender's making names no series of its own.
      {R"(korva_wakeup_events_received_total{outcome="filtered",type="other"})", 1},
  };
  for (const auto& [series, count] : expected)
    EXPECT_EQ(testing::seriesValue(after, series) - testing::seriesValue(before, series), count) << series;
}

}  // namespace
}  // namespace korva::agent
