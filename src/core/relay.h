// The webhook relay's register/deregister exchange, and the LAN address put into listener URLs.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "net/interfaces.h"

namespace korva {

// What a listener asks the relay for; without Issue and Branch it is a wildcard for the whole repository.
// The same bytes are sent to register and to deregister, so the relay can match the removal.
struct agentRegistration {
  std::string Repo;
  int Issue = 0;
  std::string Branch;
  std::string URL;
  bool operator==(const agentRegistration&) const = default;
};
nlohmann::ordered_json toJson(const agentRegistration& in);
void readJson(json::Reader& reader, agentRegistration& out);

// A relay that accepts a call and never answers must not hold a daemon's start-up or shutdown.
inline constexpr std::chrono::seconds kRelayCallLimit{10};
// A deregistration on the way out of a daemon that was told to stop: the exit must stay within its limit.
inline constexpr std::chrono::seconds kExitDeregisterLimit{2};

// One relay call ("POST" registers, "DELETE" deregisters) to url, limited to `limit` and
// abandoned when `stop` is requested. With the event token set, it is sent as a bearer token. A status of 300
// or more fails with "relay returned HTTP %d: %s" and the body as received.
Status relayCall(const Environment& env, const std::string& method, const std::string& url,
                 const agentRegistration& registration, std::stop_token stop = {},
                 std::chrono::milliseconds limit = kRelayCallLimit);

// The first non-loopback IPv4 address of an up, non-loopback interface.
Result<std::string> lanIP();
// The choice lanIP makes, over a given list of addresses.
Result<std::string> pickLanIP(const std::vector<InterfaceAddress>& addresses);

}  // namespace korva
