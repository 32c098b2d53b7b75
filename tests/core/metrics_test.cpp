/*
 * Checks the metrics registry through its text output, the request timing done by the HTTP client,
 * and the handlers for metrics and readiness. A test writes to counters, gauges or histograms,
 * scrapes, and reads a single series back by its exact name and labels. Most tests own their
 * registry; the HTTP client reports to the one shared by the process, so its test compares values
 * from before and after.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "core/service_endpoints.h"
#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/metric_series.h"

namespace korva {
namespace {

using testing::seriesValue;

TEST(Metrics, ASeriesIsMadeOnceAndShownInTheTextFormat) {
  Metrics metrics;
  // Name and labels together identify a series. The second call with kind "a" finds the same
  // counter, giving 2 + 1 = 3, while kind "b" counts by itself.
  metrics.counter("things_total", "Things", {{"kind", "a"}}).increment(2);
  metrics.counter("things_total", "Things", {{"kind", "a"}}).increment();
  metrics.counter("things_total", "Things", {{"kind", "b"}}).increment();
  metrics.gauge("depth", "Depth").set(7);
  const auto wait = metrics.histogram("wait_seconds", "Wait", {0.1, 1});
  // A histogram takes a duration or a plain number of seconds. 50 ms becomes 0.05 and falls under
  // the 0.1 bound, 0.5 does not, and the sum is 0.55.
  wait.observe(std::chrono::milliseconds(50));
  wait.observe(0.5);

  const std::string text = metrics.scrape();
  EXPECT_NE(text.find("# HELP things_total Things\n# TYPE things_total counter\n"), std::string::npos)
      << text;
  EXPECT_EQ(seriesValue(text, R"(things_total{kind="a"})"), 3);
  EXPECT_EQ(seriesValue(text, R"(things_total{kind="b"})"), 1);
  EXPECT_EQ(seriesValue(text, "depth"), 7);
  EXPECT_EQ(seriesValue(text, R"(wait_seconds_bucket{le="0.1"})"), 1);
  // Buckets are cumulative, so "+Inf" counts both observations.
  EXPECT_EQ(seriesValue(text, R"(wait_seconds_bucket{le="+Inf"})"), 2);
  EXPECT_EQ(seriesValue(text, "wait_seconds_sum"), 0.55);
}

TEST(Metrics, AScrapeHookRunsAtEachScrapeUntilItIsGone) {
  Metrics metrics;
  int scrapes = 0;
  {
    // The returned object keeps the callback registered, and the end of its scope removes it. The
    // callback makes or finds a gauge while a scrape is under way, so scrape must allow that.
    const auto hook = metrics.beforeScrape([&] { metrics.gauge("scrapes", "Scrapes").set(++scrapes); });
    metrics.scrape();
    // The hook runs before the text is written, so the second scrape already shows 2.
    EXPECT_EQ(seriesValue(metrics.scrape(), "scrapes"), 2);
  }
  // Gone with what it reads: it must not run any more.
  metrics.scrape();
  EXPECT_EQ(scrapes, 2);
}

TEST(Metrics, EveryRequestIsTimedByTargetAndOutcome) {
  testing::FakeHttpServer server;
  server.on("GET", "/ok", testing::FakeResponse{200, ""});
  server.on("GET", "/down", testing::FakeResponse{503, ""});
  // Nothing is expected to listen on this port, so the request ends without a status and is
  // counted as "error".
  const std::string refused = "http://127.0.0.1:1/";
  struct Case {
    std::string url;
    std::string outcome;
  };
  const Case cases[] = {{server.url() + "/ok", "2xx"}, {server.url() + "/down", "5xx"}, {refused, "error"}};
  for (const Case& c : cases) {
    const std::string series = R"(korva_http_client_request_duration_seconds_count{outcome=")" + c.outcome +
                               R"(",target="forgejo"})";
    // Other requests in this process may have been counted already, so only the step of one is
    // checked.
    const double before = seriesValue(processMetrics().scrape(), series);
    MapEnvironment env;
    (void)HttpClient(env, {.target = "forgejo"}).send({.url = c.url});
    EXPECT_EQ(seriesValue(processMetrics().scrape(), series), before + 1) << c.url;
  }
}

TEST(ServiceEndpoints, MetricsFollowTheEventTokenAndReadinessSaysWhy) {
  Metrics metrics;
  metrics.gauge("depth", "Depth").set(1);
  std::string reason;
  // notReady reads the string anew at each call, so changing it below changes the next answer. An
  // empty reason means ready.
  const ServiceEndpoints endpoints{
      .metrics = &metrics, .eventToken = "tok", .notReady = [&] { return reason; }};
  struct Case {
    QueryValues query;
    std::string method;
    int status;
  };
  // The POST case carries the right token, so its 405 can come only from the method.
  const Case cases[] = {{{}, "GET", 401},
                        {{{"token", "nope"}}, "GET", 401},
                        {{{"token", "tok"}}, "GET", 200},
                        {{{"token", "tok"}}, "POST", 405}};
  for (const Case& c : cases) {
    ServerResponse response;
    HandleMetrics(endpoints, ServerRequest{.method = c.method, .query = c.query}, response);
    EXPECT_EQ(response.status, c.status) << c.method;
    // The metrics may appear in the body of a 200 and in no refusal.
    EXPECT_EQ(response.body.find("depth 1") != std::string::npos, c.status == 200) << response.body;
  }

  ServerResponse ready;
  HandleReadyz(endpoints, ServerRequest{.method = "GET"}, ready);
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok\n");
  reason = "not registered with the relay";
  ServerResponse waiting;
  HandleReadyz(endpoints, ServerRequest{.method = "GET"}, waiting);
  EXPECT_EQ(waiting.status, 503);
  EXPECT_EQ(waiting.body, "not registered with the relay\n");
  EXPECT_EQ(waiting.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace korva
