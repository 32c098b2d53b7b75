#include "net/proxy.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

struct ProxyCase {
  const char* name;
  MapEnvironment env;
  std::string url;
  std::string want;
};

TEST(ProxyForUrlTest, FollowsTheEnvironmentRules) {
  const std::string p = "http://proxy.example:3128";
  ProxyCase cases[] = {
      {"no variables", {}, "https://forge.example/x", ""},
      {"https proxy for https", {{"HTTPS_PROXY", p}}, "https://forge.example/x", p},
      {"https proxy not for http", {{"HTTPS_PROXY", p}}, "http://forge.example/x", ""},
      {"http proxy for http", {{"http_proxy", p}}, "http://forge.example/x", p},
      {"no scheme means http", {{"HTTP_PROXY", "proxy.example:3128"}}, "http://forge.example/", p},
      {"socks kept",
       {{"HTTPS_PROXY", "socks5://s.example:1080"}},
       "https://forge.example/",
       "socks5://s.example:1080"},
      {"upper case wins",
       {{"HTTPS_PROXY", p}, {"https_proxy", "http://lower:1"}},
       "https://forge.example/",
       p},
      {"empty upper case ignored", {{"HTTPS_PROXY", ""}, {"https_proxy", p}}, "https://forge.example/", p},
      {"other schemes never", {{"HTTPS_PROXY", p}, {"HTTP_PROXY", p}}, "ftp://forge.example/", ""},
      {"localhost", {{"HTTP_PROXY", p}}, "http://localhost:8080/", ""},
      {"loopback v4", {{"HTTP_PROXY", p}}, "http://127.0.0.5:8080/", ""},
      {"loopback v6", {{"HTTP_PROXY", p}}, "http://[::1]:8080/", ""},
      {"host itself", {{"HTTPS_PROXY", p}, {"NO_PROXY", "forge.example"}}, "https://forge.example/", ""},
      {"host's subdomain",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "forge.example"}},
       "https://api.forge.example/",
       ""},
      {"suffix is not a domain",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "forge.example"}},
       "https://myforge.example/",
       p},
      {"leading dot skips host",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", ".forge.example"}},
       "https://forge.example/",
       p},
      {"leading dot subdomain",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", ".forge.example"}},
       "https://a.forge.example/",
       ""},
      {"star dot subdomain",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "*.forge.example"}},
       "https://a.forge.example/",
       ""},
      {"list, blanks, case",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "x.example, Forge.Example "}},
       "https://FORGE.example/",
       ""},
      {"star", {{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, "https://forge.example/", ""},
      {"cidr inside", {{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3/", ""},
      {"cidr outside", {{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.0.0.1/", p},
      {"ip", {{"HTTPS_PROXY", p}, {"NO_PROXY", "192.168.1.5"}}, "https://192.168.1.5:9000/", ""},
      {"host and port",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "forge.example:8443"}},
       "https://forge.example:8443/",
       ""},
      {"other port", {{"HTTPS_PROXY", p}, {"NO_PROXY", "forge.example:8443"}}, "https://forge.example/", p},
      {"default port", {{"HTTPS_PROXY", p}, {"NO_PROXY", "forge.example:443"}}, "https://forge.example/", ""},
      {"lower-case no_proxy",
       {{"HTTPS_PROXY", p}, {"no_proxy", "forge.example"}},
       "https://forge.example/",
       ""},
  };
  for (const auto& c : cases) {
    auto proxy = proxyForUrl(c.url, c.env);
    ASSERT_TRUE(proxy) << c.name << ": " << proxy.error().message();
    EXPECT_EQ(*proxy, c.want) << c.name;
  }
}

TEST(ProxyForUrlTest, UnreadableProxyIsAnError) {
  auto proxy = proxyForUrl("https://forge.example/", MapEnvironment{{"HTTPS_PROXY", "::bad"}});
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().message(),
            "invalid proxy address \"::bad\": parse \"http://::bad\": invalid port \":bad\" after host");
}

}  // namespace
}  // namespace korva
