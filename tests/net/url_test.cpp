#include "net/url.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(UrlEscapeTest, PathSegmentKeepsSubDelimitersAndEscapesTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"!abc123:server", "%21abc123:server"},
      {"#alias:server", "%23alias:server"},
      {"$&+:=@-_.~azAZ09", "$&+:=@-_.~azAZ09"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe"},
      {"a b", "a%20b"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathSegmentEscape(c.in), c.want) << c.in;
}

TEST(UrlEscapeTest, QueryComponentEscapesReservedAndWritesSpaceAsPlus) {
  EXPECT_EQ(queryEscape("refs/heads/my branch"), "refs%2Fheads%2Fmy+branch");
  EXPECT_EQ(queryEscape("a&b=c+d:@$"), "a%26b%3Dc%2Bd%3A%40%24");
  EXPECT_EQ(queryEscape("-_.~"), "-_.~");
}

TEST(UrlEscapeTest, QueryUnescapeReversesEscapingAndRejectsBadEscapes) {
  EXPECT_EQ(queryUnescape("refs%2Fheads%2fmy+branch").value(), "refs/heads/my branch");
  auto bad = queryUnescape("a%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(queryUnescape("a%4"));
}

TEST(QueryTest, EncodeSortsKeysAndKeepsTheOrderOfValues) {
  EXPECT_EQ(encodeQuery({{"timeout", "8000"}, {"since", "s 1"}}), "since=s+1&timeout=8000");
  EXPECT_EQ(encodeQuery({{"b", "2"}, {"a", "x"}, {"b", "1"}}), "a=x&b=2&b=1");
  EXPECT_EQ(encodeQuery({}), "");
}

TEST(QueryTest, ParseKeepsOrderAndDecodes) {
  auto values = parseQuery("b=x+y&a=%2F&flag&&c=");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (QueryValues{{"b", "x y"}, {"a", "/"}, {"flag", ""}, {"c", ""}}));
  EXPECT_FALSE(parseQuery("a=%g0"));
}

TEST(ParseUrlTest, SplitsEveryPart) {
  auto url = parseUrl("HTTPS://user:pw@forge.example:3000/api/v1/x%20y?limit=2&q=a#frag");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userInfo, "user:pw");
  EXPECT_EQ(url->host, "forge.example");
  EXPECT_EQ(url->port, "3000");
  EXPECT_EQ(url->path, "/api/v1/x%20y");
  EXPECT_EQ(url->rawQuery, "limit=2&q=a");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->toString(), "https://user:pw@forge.example:3000/api/v1/x%20y?limit=2&q=a#frag");
}

TEST(ParseUrlTest, HostForms) {
  struct Case {
    std::string in, host, port;
  } cases[] = {
      {"https://[::1]:8443/x", "::1", "8443"},
      {"https://[fe80::1]/", "fe80::1", ""},
      {"http://127.0.0.1:3100", "127.0.0.1", "3100"},
      {"http://host:/", "host", ""},
      {"forge.example", "", ""},  // no scheme: a path, no host
      {"//forge.example/x", "forge.example", ""},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error().message();
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
  }
  EXPECT_EQ(parseUrl("https://[::1]:8443/x")->hostPort(), "[::1]:8443");
  EXPECT_EQ(parseUrl("mailto:someone@example")->opaque, "someone@example");
}

TEST(ParseUrlTest, ErrorsNameTheUrlAndTheReason) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"127.0.0.1:3000", "parse \"127.0.0.1:3000\": first path segment in URL cannot contain colon"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a\nb", "parse \"http://a\\nb\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.in);
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(url.error().message(), c.message);
  }
}

TEST(RedactUrlTest, HidesThePasswordOnly) {
  const struct {
    std::string_view url;
    std::string_view want;
  } cases[] = {
      {"https://user:hunter2@host:8443/p?q=1#f", "https://user:xxxxx@host:8443/p?q=1#f"},
      {"https://user:@host/", "https://user:xxxxx@host/"},
      {"https://user@host/", "https://user@host/"},
      {"https://host/a:b@c", "https://host/a:b@c"},  // an "@" in the path is no user information
      {"https://u:p:q@x@host", "https://u:xxxxx@host"},
      {"//u:p@host/x", "//u:xxxxx@host/x"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.want) << c.url;
  auto parsed = parseUrl("https://u:secret@host:port/");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos) << parsed.error().message();
}

// Host flags and service addresses as users type or paste them.
TEST(HostAndServiceTest, HostsUrlsAndRefusals) {
  const struct {
    std::string_view in;
    std::string host;        // hostFromFlag, "" when refused
    std::string serviceUrl;  // serviceBaseUrl, "" when refused
  } cases[] = {
      {"forge.example", "forge.example", "https://forge.example"},
      {"forge.example:3000", "forge.example:3000", "https://forge.example:3000"},
      {"127.0.0.1:8448", "127.0.0.1:8448", "https://127.0.0.1:8448"},
      {"[::1]:8448", "[::1]:8448", "https://[::1]:8448"},
      {"https://forge.example/", "forge.example", "https://forge.example"},
      {"http://matrix.test//", "", "http://matrix.test"},
      {"https://matrix.test/base/", "", "https://matrix.test/base"},
      {"https://https://x", "", ""},
      {"ftp://x", "", ""},
      {"https://", "", ""},
      {"te st/x", "", ""},
      {"x/y", "", ""},
      {"-x.example", "", ""},
      {"x..example", "", ""},
      {"x:port", "", ""},
      {"::1", "", ""},
      {"https://u:p@x", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto host = hostFromFlag(c.in);
    EXPECT_EQ(host ? *host : "", c.host);
    if (!host) {
      EXPECT_EQ(host.error().message(), "takes a host name, not a URL");
    }
    auto service = serviceBaseUrl(c.in);
    EXPECT_EQ(service ? *service : "", c.serviceUrl);
  }
}

}  // namespace
}  // namespace korva
