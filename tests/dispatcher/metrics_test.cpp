/*
 * Checks the dispatcher's counters and gauges by sending comments with known outcomes through one
 * slot and a queue of 20, then reading the metrics text. Counters belong to the whole process, so
 * they are compared as growth since a first scrape. Gauges show present state and are compared as
 * they stand.
 */
#include "dispatcher/metrics.h"

#include "core/metrics.h"
#include "dispatcher/http_api.h"
#include "dispatcher_fixture.h"
#include "support/metric_series.h"

namespace korva::dispatcher {
namespace {

using testing::seriesValue;

// The routing series the dispatcher counts, read before and after the comments of one test.
class Counted {
 public:
  // The baseline is scraped on construction, so build this after start() and before the first
  // comment that should count.
  Counted() : before_(processMetrics().scrape()) {}
  double added(const std::string& series) const {
    return seriesValue(processMetrics().scrape(), series) - seriesValue(before_, series);
  }

 private:
  std::string before_;
};

// Doubled braces print as single ones; the label order must match the scraped text exactly.
std::string eventSeries(std::string_view outcome) {
  return fmt::format(
      R"(korva_dispatcher_events_received_total{{outcome="{}",source="forgejo",type="issue_comment"}})",
      outcome);
}
std::string decisionSeries(std::string_view reason) {
  return fmt::format(R"(korva_dispatcher_routing_decisions_total{{reason="{}"}})", reason);
}

TEST_F(DispatcherTest, EveryOutcomeAndDecisionIsCountedAndTheQueueShown) {
  addSlot("korva-slot-1");
  start();
  const SoleDispatcher source(*dispatcher);
  const auto gauges = exportDispatcherGauges(source);
  const Counted counted;

  dispatcher->handleIssueComment(comment(1, "/claude first"));  // a free slot
  dispatcher->handleIssueComment(comment(1, "/claude more"));   // the same slot again
  for (int issue = 2; issue <= 21; ++issue)                     // twenty wait
    dispatcher->handleIssueComment(comment(issue, "/claude wait"));
  dispatcher->handleIssueComment(comment(2, "/claude changed"));   // still one element
  dispatcher->handleIssueComment(comment(22, "/claude no room"));  // the queue is full
  dispatcher->handleIssueComment(comment(23, "no command here"));
  dispatcher->handleIssueComment(comment(24, "/claude x", "forgejo-actions"));

  // Changing a waiting request counts as queued again: 20 new requests and one update make 21,
  // while the depth below stays 20. The two ignored events are the comment without a command and
  // the one from forgejo-actions; neither adds a routing decision here.
  const std::pair<std::string, double> expected[] = {
      {decisionSeries(kReasonFreeSlot), 1},
      {decisionSeries(kReasonSticky), 1},
      {decisionSeries(kReasonQueued), 21},
      {decisionSeries(kReasonQueueFull), 1},
      {eventSeries(kOutcomeRouted), 2},
      {eventSeries(kOutcomeQueued), 21},
      {eventSeries(kOutcomeRefused), 1},
      {eventSeries(kOutcomeIgnored), 2},
      {"korva_dispatcher_pickup_seconds_count", 2},
  };
  for (const auto& [series, count] : expected) EXPECT_EQ(counted.added(series), count) << series;

  const std::string text = processMetrics().scrape();
  EXPECT_EQ(seriesValue(text, "korva_dispatcher_queue_depth"), 20);
  EXPECT_EQ(seriesValue(text, "korva_dispatcher_queue_capacity"), 20);
  EXPECT_EQ(seriesValue(text, R"(korva_dispatcher_slots{state="busy"})"), 1);
  EXPECT_EQ(seriesValue(text, R"(korva_dispatcher_slots{state="free"})"), 0);
  EXPECT_EQ(seriesValue(text, "korva_dispatcher_acting"), 1);
}

}  // namespace
}  // namespace korva::dispatcher
