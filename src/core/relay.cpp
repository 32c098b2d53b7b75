/*
 * Sends a listener's registration to the webhook relay as JSON and picks the IPv4 address under
 * which the local network can reach this machine. A call turns the registration into a body, adds
 * the event token when there is one, and reduces the answer to success or an error text. The
 * address choice is split from the interface listing, so it can run over a given list.
 */
#include "core/relay.h"

#include <algorithm>

#include "core/event_token.h"
#include "net/http_client.h"

namespace korva {

// The ordered JSON type keeps fields in the order they are added here, so equal registrations
// encode to equal bytes; the relay needs that to match a removal.
nlohmann::ordered_json toJson(const agentRegistration& in) {
  return json::Object()
      .field("repo", in.Repo)
      .omitEmpty("issue", in.Issue)
      .omitEmpty("branch", in.Branch)
      .field("url", in.URL)
      .build();
}

void readJson(json::Reader& reader, agentRegistration& out) {
  reader.field("repo", out.Repo).field("issue", out.Issue).field("branch", out.Branch).field("url", out.URL);
}

Status relayCall(const Environment& env, const std::string& method, const std::string& url,
                 const agentRegistration& registration, std::stop_token stop,
                 std::chrono::milliseconds limit) {
  HttpRequest request{.method = method, .url = url, .body = json::encode(toJson(registration))};
  request.headers.set("Content-Type", "application/json");
  // A relay that keeps the event token lets only its holders register a URL and read the events.
  if (auto token = eventToken(env)) addEventToken(request.headers, *token);
  // The relay answers with a few bytes at most.
  auto response =
      HttpClient(env, {.timeout = limit, .maxBodyBytes = 65536, .target = "relay"}).send(request, stop);
  if (!response) return fail(response.error());
  // Redirect statuses such as 302 fail as well, since the call has then not been carried out by
  // the relay that was asked.
  if (response->status >= 300) return failf("relay returned HTTP {}: {}", response->status, response->body);
  return {};
}

Result<std::string> pickLanIP(const std::vector<InterfaceAddress>& addresses) {
  static constexpr std::uint8_t v4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const InterfaceAddress& address : addresses) {
    if (!address.up || address.loopback) continue;
    const std::uint8_t* v4 = nullptr;
    if (address.ip.size() == 4) v4 = address.ip.data();
    if (address.ip.size() == 16 && std::equal(v4MappedPrefix, v4MappedPrefix + 12, address.ip.begin()))
      v4 = address.ip.data() + 12;
    // Other IPv6 addresses leave v4 null. The first byte is tested too, so 127.x.x.x is passed
    // over even on an interface not marked as loopback.
    if (!v4 || v4[0] == 127) continue;
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return failf("no non-loopback IPv4 address found");
}

Result<std::string> lanIP() {
  auto addresses = listInterfaceAddresses();
  if (!addresses) return fail(addresses.error());
  return pickLanIP(*addresses);
}

}  // namespace korva
