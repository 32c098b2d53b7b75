/*
 * Checks two steps of reading logs: building a LogQL query and a time span from flag texts, then
 * filtering and printing the entries that come back. No server is involved. Queries, printed
 * output and error messages are compared as whole strings, so a change in spacing, quoting or
 * wording fails here.
 */
#include "cluster/log_query.h"

#include <gtest/gtest.h>

#include "cluster/log_printer.h"

namespace korva::cluster {
namespace {

using namespace std::chrono_literals;

// A value holding regex characters, such as `.*` or `|`, is matched with `=~`, a plain one such as
// kube-slot-1-0 with `=`. Quotes, backslashes and tabs are escaped, so the filter `\d` arrives as
// `\\d`.
TEST(LogQuery, MatchersInFlagOrderWithTheLineFilter) {
  const struct {
    LogsOptions opts;
    std::string query;
  } cases[] = {
      {{.namespaceName = "agents", .grep = "error"}, R"({namespace="agents"} |~ "error")"},
      {{.pod = "kube-slot-1-0"}, R"({pod="kube-slot-1-0"})"},
      {{.pod = "kube-slot-.*"}, R"({pod=~"kube-slot-.*"})"},
      {{.pod = "web|api"}, R"({pod=~"web|api"})"},
      {{.namespaceName = "forgejo", .pod = "forgejo-0", .container = "forgejo"},
       R"({namespace="forgejo", pod="forgejo-0", container="forgejo"})"},
      {{.container = "agent", .grep = R"(say "hi"\d)"}, R"({container="agent"} |~ "say \"hi\"\\d")"},
      {{.namespaceName = "tab\there"}, R"({namespace="tab\there"})"},
  };
  for (const auto& c : cases) {
    auto query = buildLogQuery(c.opts);
    ASSERT_TRUE(query) << query.error().message();
    EXPECT_EQ(*query, c.query);
  }
}

TEST(LogQuery, NeedsALabelFlagEvenWithGrep) {
  auto query = buildLogQuery({.grep = "error"});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "at least one of --namespace, --pod, or --container is required");
}

// Units add up: 2h30m is 120 + 30 = 150 minutes. A bare 0 needs no unit, but a bare 15 is refused.
TEST(LogQuery, SinceDurations) {
  EXPECT_EQ(parseSinceDuration("15m").value(), 15min);
  EXPECT_EQ(parseSinceDuration("2h30m").value(), 150min);
  EXPECT_EQ(parseSinceDuration("1.5s").value(), 1500ms);
  EXPECT_EQ(parseSinceDuration("0").value(), 0s);
  auto bad = parseSinceDuration("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            R"(invalid duration "abc" (use e.g. 15m, 1h, 2h30m): time: invalid duration "abc")");
  EXPECT_FALSE(parseSinceDuration("15"));
}

TEST(LogPrinter, MatchesTheLineWithoutItsPrefix) {
  auto printer = LinePrinter::make("^ERROR");
  ASSERT_TRUE(printer);
  std::ostringstream out;
  // The last number is the length of the label prefix: "[web-0][app] " has 7 + 5 + 1 = 13
  // characters. The pattern's `^` therefore anchors at the message, which drops the second entry,
  // while the prefix is still printed.
  printer->print({{1, "[web-0][app] ERROR disk full", 13},
                  {2, "[web-0][app] all fine, no ERROR", 13},
                  {3, "ERROR without labels", 0}},
                 out);
  EXPECT_EQ(out.str(), "[web-0][app] ERROR disk full\nERROR without labels\n");
}

TEST(LogPrinter, EmptyPatternKeepsEverything) {
  auto printer = LinePrinter::make("");
  ASSERT_TRUE(printer);
  std::ostringstream out;
  printer->print({{1, "[a][b] x", 7}, {2, "", 0}}, out);
  EXPECT_EQ(out.str(), "[a][b] x\n\n");
}

// The message quotes just the offending part of the pattern where it can: `**` out of `a**`, `z-a`
// out of `[z-a]`.
TEST(LogPrinter, InvalidPatternsAreNamed) {
  const struct {
    std::string pattern;
    std::string message;
  } cases[] = {
      {"(abc", "invalid --grep regex: error parsing regexp: missing closing ): `(abc`"},
      {"a**", "invalid --grep regex: error parsing regexp: invalid nested repetition operator: `**`"},
      {"[z-a]", "invalid --grep regex: error parsing regexp: invalid character class range: `z-a`"},
  };
  for (const auto& c : cases) {
    auto printer = LinePrinter::make(c.pattern);
    ASSERT_FALSE(printer) << c.pattern;
    EXPECT_EQ(printer.error().message(), c.message);
  }
}

}  // namespace
}  // namespace korva::cluster
