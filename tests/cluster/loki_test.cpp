/*
 * Runs range queries against a fake Loki server over HTTP and checks both directions: the request
 * that is sent, and how the JSON answer becomes one list of entries ordered by time. The fixture
 * holds the server and an environment with nothing set, and its helper turns plain nanosecond
 * numbers into a call. A test either pushes entries and lets the fake select them, or scripts the
 * next answer to control its exact bytes. Errors are told apart by their prefix: HTTP status,
 * parsing or transport.
 */
#include "cluster/loki.h"

#include <gtest/gtest.h>

#include "cluster/service_client.h"
#include "net/http_client.h"
#include "support/fake_loki.h"

namespace korva::cluster {
namespace {

using testing::FakeLoki;
using testing::FakeResponse;
using testing::jsonResponse;

// Nanoseconds since the epoch. At this size neighbouring doubles are 256 apart, so offsets like +
// 5 survive only if stamps stay integers all the way through.
constexpr std::int64_t kBase = 1'700'000'000'000'000'000;

// The explicit cast lets this compile even if the clock ticks more coarsely than nanoseconds,
// where the implicit conversion would be rejected.
Clock::TimePoint at(std::int64_t nanos) {
  return Clock::TimePoint(
      std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

std::vector<std::string> lines(const std::vector<entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.line);
  return out;
}

class LokiQuery : public ::testing::Test {
 protected:
  // An empty base selects the fixture's fake server; tests that need another server, or none, pass
  // its URL.
  Result<std::vector<entry>> query(const std::string& logql, std::int64_t start, std::int64_t end,
                                   int limit = 100, const std::string& base = "") {
    // The limit sits between the two times in this call, unlike in the helper's own parameter
    // list.
    return lokiQueryRange(env, base.empty() ? loki.url() : base, logql, at(start), limit, at(end));
  }

  MapEnvironment env;
  FakeLoki loki;
};

TEST_F(LokiQuery, SendsTheWindowSortedByParameterName) {
  // The query text is form-encoded: spaces become `+`, and braces, quotes and the pipe become
  // percent codes. With an empty environment no Authorization header is sent.
  ASSERT_TRUE(query(R"({namespace="agents"} |~ "err or")", kBase, kBase + 5, 7));
  auto sent = loki.queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].rawQuery,
      "direction=forward&end=1700000000000000005&limit=7&query=%7Bnamespace%3D%22agents%22%7D+%7C~+%22err+"
      "or%22&start=1700000000000000000");
  EXPECT_FALSE(sent[0].headers.has("Authorization"));
}

// Entries are pushed out of time order and over several streams, so the result has to be merged by
// stamp. A stream with pod and container gets both in brackets; if one is missing its brackets
// stay empty, and with neither there is no prefix. Trailing newlines are dropped, two of them in
// the agent line.
TEST_F(LokiQuery, MergesStreamsInTimeOrderWithTheirPrefixes) {
  loki.push({{"namespace", "ns"}, {"pod", "web-0"}, {"container", "app"}}, kBase + 30, "web late\n");
  loki.push({{"namespace", "ns"}, {"pod", "web-0"}, {"container", "app"}}, kBase + 10, "web early");
  loki.push({{"namespace", "ns"}, {"container", "agent"}}, kBase + 20, "agent middle\n\n");
  loki.push({{"namespace", "ns"}}, kBase + 40, "bare");
  loki.push({{"namespace", "ns"}, {"pod", "api-0"}}, kBase + 50, "api only pod");
  loki.push({{"namespace", "other"}}, kBase + 25, "not selected");
  // The end of the window is exclusive: this stamp equals the end passed below, and the entry is
  // not returned.
  loki.push({{"namespace", "ns"}}, kBase + 99, "outside the window");
  auto got = query(R"({namespace="ns"})", kBase, kBase + 99);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(lines(*got),
            (std::vector<std::string>{"[web-0][app] web early", "[][agent] agent middle",
                                      "[web-0][app] web late", "bare", "[api-0][] api only pod"}));
  // text() gives the message without the "[][agent] " prefix that the line carries.
  EXPECT_EQ((*got)[1].text(), "agent middle");
  EXPECT_EQ((*got)[1].tsNano, kBase + 20);
}

// "x1" and the number too large for 64 bits both read as 0, so they sort first, b before a as in
// the answer. "+100" reads as 100 and ties with b0. Ties must keep answer order, so the sort has
// to be stable across streams as well as within one.
TEST_F(LokiQuery, EqualStampsKeepTheAnswerOrderAndBadStampsReadAsZero) {
  loki.answerNext({jsonResponse(200, R"({"status":"success","data":{"resultType":"streams","result":[
    {"stream":{"pod":"b"},"values":[["200","b1"],["100","b0"],["x1","b-bad"]]},
    {"stream":{"pod":"a"},"values":[["200","a1"],["+100","a0"],["99999999999999999999","a-overflow"]]}]}})")});
  auto got = query(R"({pod=~".+"})", 0, 1000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(lines(*got), (std::vector<std::string>{"[b][] b-bad", "[a][] a-overflow", "[b][] b0", "[a][] a0",
                                                   "[b][] b1", "[a][] a1"}));
}

// An answer with more lines than asked for keeps only the earliest `limit` (ties in answer order), also
// when a stream's labels come after its lines.
TEST_F(LokiQuery, KeepsNoMoreThanTheLimit) {
  // With a limit of 3 the earliest stamps are 50, 100 and 100, so a0, b1 and a1 stay and b2 at 200
  // is dropped. The entries of one stream are not sorted here, so cutting off after the first
  // three read would give the wrong set.
  loki.answerNext({jsonResponse(200, R"({"status":"success","data":{"resultType":"streams","result":[
    {"values":[["300","b3"],["100","b1"],["200","b2"]],"stream":{"pod":"b"}},
    {"stream":{"pod":"a"},"values":[["100","a1"],["50","a0"],["400","a4"]]}]}})")});
  auto got = query(R"({pod=~".+"})", 0, 1000, 3);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(lines(*got), (std::vector<std::string>{"[a][] a0", "[b][] b1", "[a][] a1"}));
}

// Just the start of each message is compared, which leaves the parser's detail free to vary.
// Bodies of HTTP errors are trimmed on both sides. An answer that breaks off after a complete
// entry fails as a whole instead of returning that entry.
TEST_F(LokiQuery, FailuresAreNamed) {
  const struct {
    FakeResponse answer;
    std::string message;
  } cases[] = {
      {{400, "parse error at line 1, col 2: syntax error: unexpected IDENTIFIER\n"},
       "loki HTTP 400: parse error at line 1, col 2: syntax error: unexpected IDENTIFIER"},
      {{502, "  bad gateway  "}, "loki HTTP 502: bad gateway"},
      {{200, "<html>not json</html>"}, "parsing response: "},
      {{200, R"({"data":{"result":[{"stream":{},"values":[["1","a"]]})"}, "parsing response: "},
      {{200, R"({"data":{"result":[{"stream":{"pod":7},"values":[]}]}})"},
       "parsing response: json: cannot unmarshal"},
      {{200, R"({"data":{"result":"streams"}})"}, "parsing response: json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    loki.answerNext({c.answer});
    auto got = query(R"({pod="a"})", 0, 10);
    ASSERT_FALSE(got) << c.answer.body;
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
  }
}

// Nothing is scripted here: the fake itself rejects the query text, which has no braces.
TEST_F(LokiQuery, ParsesLokisOwnErrorForABadQuery) {
  auto got = query("namespace=agents", 0, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("loki HTTP 400: parse error at line 1"))
      << got.error().message();
}

TEST_F(LokiQuery, AnEndlessAnswerStopsAtTheLimit) {
  testing::FakeHttpServer endless;
  endless.setHandler([](const ServerRequest&, ServerResponse& response) {
    response.headers = HttpHeaders{{"Content-Type", "application/json"}};
    response.stream = [](StreamWriter& writer) {
      std::string piece = "{\"data\":{\"result\":[" + std::string(1 << 20, ' ');
      // The loop ends a little past the body cap, so a client that ignored the cap would still
      // finish and fail the test rather than hang. A client that hangs up early makes write return
      // false, which ends the handler.
      for (size_t sent = 0; sent <= kDefaultMaxBodyBytes + piece.size(); sent += piece.size())
        if (!writer.write(piece)) return;
    };
  });
  auto got = query(R"({pod="a"})", 0, 10, 100, endless.url());
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().message().starts_with("loki request: Get \"" + endless.url() + "/loki/api/v1/query_range?"))
      << got.error().message();
  // 67108864 bytes is 64 MiB. The size error is reported as a failed request, not as a parsing
  // error, although the JSON is also unfinished.
  EXPECT_TRUE(got.error().message().ends_with(": answer larger than 67108864 bytes"))
      << got.error().message();
}

TEST_F(LokiQuery, UnreachableLokiIsATransportError) {
  // The test relies on nothing listening on port 1 of the local machine, so the connection fails
  // without any outside network.
  auto got = query(R"({pod="a"})", 0, 10, 100, "http://127.0.0.1:1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().message().starts_with("loki request: Get \"http://127.0.0.1:1/loki/api/v1/query_range?"))
      << got.error().message();
}

}  // namespace
}  // namespace korva::cluster
