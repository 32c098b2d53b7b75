/*
 * Checks the shared token that event senders present: reading it from the environment, recognising
 * it in a request, refusing requests without it, and attaching it to or hiding it from outgoing
 * text. An empty token means that none is configured, and the functions treat that case specially:
 * the guard admits everyone, and URLs, headers and log text stay unchanged.
 */
#include "core/event_token.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

ServerRequest requestWith(QueryValues query, HttpHeaders headers = {}) {
  return ServerRequest{.method = "POST", .query = std::move(query), .headers = std::move(headers)};
}

TEST(EventToken, ReadFromTheEnvironmentAndRefusedWhenItCannotTravelInAHeader) {
  EXPECT_EQ(eventToken(MapEnvironment{}).value(), "");
  EXPECT_EQ(eventToken(MapEnvironment{{"KORVA_EVENT_TOKEN", "a-B_9.~+/="}}).value(), "a-B_9.~+/=");
  // A blank, a line break, a tab and a non-ASCII letter each make the token unusable. The expected
  // message names the variable but does not quote the value.
  for (std::string bad : {"two words", "line\nbreak", "tab\t", "n\xc3\xa4"}) {
    auto token = eventToken(MapEnvironment{{"KORVA_EVENT_TOKEN", bad}});
    ASSERT_FALSE(token) << bad;
    EXPECT_EQ(token.error().message(), "KORVA_EVENT_TOKEN: the token must be printable ASCII without blanks");
  }
}

TEST(EventToken, AcceptsTheQueryParameterOrABearerHeaderAndNothingElse) {
  const std::string token = "s3cret";
  struct Case {
    const char* name;
    ServerRequest request;
    bool accepted;
  };
  // "s3cre" and "s3crett" catch a comparison that stops at the shorter length. With a repeated
  // parameter only the first value counts, but a wrong query value does not keep a right header
  // from being accepted.
  const Case cases[] = {
      {"query", requestWith({{"token", "s3cret"}}), true},
      {"bearer", requestWith({}, {{"Authorization", "Bearer s3cret"}}), true},
      {"bearer in other case", requestWith({}, {{"authorization", "bearer s3cret"}}), true},
      {"nothing", requestWith({}), false},
      {"wrong query", requestWith({{"token", "s3cre"}}), false},
      {"longer query", requestWith({{"token", "s3crett"}}), false},
      {"empty query", requestWith({{"token", ""}}), false},
      {"other parameter", requestWith({{"tok", "s3cret"}}), false},
      {"second parameter only", requestWith({{"token", "x"}, {"token", "s3cret"}}), false},
      {"other scheme", requestWith({}, {{"Authorization", "token s3cret"}}), false},
      {"bare header", requestWith({}, {{"Authorization", "s3cret"}}), false},
      {"wrong bearer", requestWith({}, {{"Authorization", "Bearer S3cret"}}), false},
      {"wrong query, right bearer", requestWith({{"token", "x"}}, {{"Authorization", "Bearer s3cret"}}),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(carriesEventToken(c.request, token), c.accepted) << c.name;
  // With no token set nothing "carries" it; the guard then lets everything through.
  EXPECT_FALSE(carriesEventToken(requestWith({{"token", ""}}), ""));
  ServerResponse open;
  EXPECT_TRUE(allowEventSender(requestWith({}), open, ""));
}

TEST(EventToken, GuardAnswers401AsPlainText) {
  ServerResponse response;
  EXPECT_FALSE(allowEventSender(requestWith({{"token", "no"}}), response, "yes"));
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "missing or wrong event token\n");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  ServerResponse passed;
  EXPECT_TRUE(allowEventSender(requestWith({{"token", "yes"}}), passed, "yes"));
  // The guard fills in the response only when it refuses, leaving it untouched for the handler
  // otherwise.
  EXPECT_EQ(passed.body, "");
}

TEST(EventToken, ConstantTimeComparison) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("ab", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  // The explicit length keeps the trailing NUL in the string; a comparison of C strings would call
  // these two equal.
  EXPECT_FALSE(constantTimeEquals(std::string("ab\0", 3), "ab"));
}

TEST(EventToken, UrlsCarryItAndLogsHideIt) {
  EXPECT_EQ(withEventToken("http://h:1/wakeup", ""), "http://h:1/wakeup");
  // A plain + in a query is commonly read as a space, so it has to be sent as %2B.
  EXPECT_EQ(withEventToken("http://h:1/wakeup", "a+b/c"), "http://h:1/wakeup?token=a%2Bb%2Fc");
  EXPECT_EQ(withEventToken("http://h:1/wakeup?x=1", "t"), "http://h:1/wakeup?x=1&token=t");
  // The token goes before the fragment, since what follows # is not sent to the server.
  EXPECT_EQ(withEventToken("http://h:1/wakeup#f", "t"), "http://h:1/wakeup?token=t#f");

  // The token occurs once percent-encoded and once as it is, and both spellings must be masked.
  EXPECT_EQ(redactEventToken("url=http://h:1/wakeup?token=a%2Bb%2Fc and a+b/c", "a+b/c"),
            "url=http://h:1/wakeup?token=xxxxx and xxxxx");
  EXPECT_EQ(redactEventToken("nothing here", ""), "nothing here");

  HttpHeaders headers;
  addEventToken(headers, "");
  EXPECT_FALSE(headers.has("Authorization"));
  addEventToken(headers, "t0k");
  EXPECT_EQ(headers.get("Authorization"), "Bearer t0k");
}

}  // namespace
}  // namespace korva
