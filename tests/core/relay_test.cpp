/*
 * Checks how a registration becomes JSON, how relayCall sends it and turns the status into a
 * result, and how the LAN address is chosen. Registering and removing use the same call and the
 * same record and differ only in the method. The address test passes in made-up interfaces, so its
 * outcome does not depend on the machine it runs on.
 */
#include "core/relay.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace korva {
namespace {

TEST(Relay, RegistrationBodyKeepsKeyOrderAndLeavesOutEmptyFields) {
  const std::pair<agentRegistration, std::string> cases[] = {
      {{"o/r", 5, "main", "http://h:1/wakeup"},
       R"({"repo":"o/r","issue":5,"branch":"main","url":"http://h:1/wakeup"})"},
      {{"o/r", 0, "main", "u"}, R"({"repo":"o/r","branch":"main","url":"u"})"},
      {{"o/r", 7, "", "u"}, R"({"repo":"o/r","issue":7,"url":"u"})"},
      {{"o/r", 0, "", "http://h:1/wakeup?a&b"}, R"({"repo":"o/r","url":"http://h:1/wakeup?a\u0026b"})"},
  };
  for (const auto& [registration, body] : cases) EXPECT_EQ(json::encode(toJson(registration)), body);
}

TEST(Relay, CallSendsTheRecordAndJudgesTheStatus) {
  testing::FakeHttpServer relay;
  relay.on("POST", "/register", testing::FakeResponse{201, ""});
  relay.on("DELETE", "/register", testing::FakeResponse{404, "no such registration\n"});
  MapEnvironment env;
  agentRegistration registration{"o/r", 0, "", "http://10.0.0.2:19999/wakeup"};

  ASSERT_TRUE(relayCall(env, "POST", relay.url() + "/register", registration));
  auto removed = relayCall(env, "DELETE", relay.url() + "/register", registration);
  ASSERT_FALSE(removed);
  // The reply body is put into the message untrimmed, with its newline.
  EXPECT_EQ(removed.error().message(), "relay returned HTTP 404: no such registration\n");

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
  // The environment is empty here; the next test sets the token and expects the header.
  EXPECT_FALSE(requests[0].headers.has("Authorization"));
}

TEST(Relay, CallCarriesTheEventTokenWhenSet) {
  testing::FakeHttpServer relay;
  relay.on("POST", "/register", testing::FakeResponse{201, ""});
  MapEnvironment env{{"KORVA_EVENT_TOKEN", "s3cret"}};
  ASSERT_TRUE(relayCall(env, "POST", relay.url() + "/register", {"o/r", 0, "", "http://h:1/wakeup"}));
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer s3cret");
}

TEST(Relay, LanAddressIsTheFirstUsableIPv4) {
  auto v4 = [](std::string name, bool up, bool loopback, std::vector<std::uint8_t> ip) {
    return InterfaceAddress{std::move(name), up, loopback, std::move(ip)};
  };
  // Sixteen bytes beginning fe 80 form an IPv6 link-local address, which must be passed over.
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  // Ten zero bytes and then ff ff mark an IPv4 address in IPv6 form; the last four bytes are the
  // address wanted.
  std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 9};

  // List order decides among what is left once loopback, down and IPv6 entries are passed over, so
  // eth0 wins over eth1.
  EXPECT_EQ(*pickLanIP({v4("lo", true, true, {127, 0, 0, 1}), v4("down0", false, false, {10, 0, 0, 1}),
                        v4("eth0", true, false, v6), v4("eth0", true, false, {172, 17, 0, 2}),
                        v4("eth1", true, false, {10, 1, 1, 1})}),
            "172.17.0.2");
  EXPECT_EQ(*pickLanIP({v4("eth0", true, false, mapped)}), "192.168.1.9");
  // A 127 address is passed over even if its interface is not flagged as loopback, while an IPv4
  // link-local one is accepted.
  EXPECT_EQ(*pickLanIP({v4("eth0", true, false, {127, 0, 1, 1}), v4("eth1", true, false, {169, 254, 0, 1})}),
            "169.254.0.1");
  auto none = pickLanIP({v4("lo", true, true, {127, 0, 0, 1}), v4("eth0", true, false, v6)});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no non-loopback IPv4 address found");
}

}  // namespace
}  // namespace korva
