/*
 * Lists the host's IPv4 and IPv6 addresses by walking the system's linked list, pairing each
 * address with its interface index, sorting by that index and then dropping it.
 */
#include "net/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "base/system_error.h"

namespace korva {

Result<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return failf("route ip+net: {}", errnoText(errno));
  std::vector<std::pair<unsigned, InterfaceAddress>> indexed;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface can be reported without an address, so this must be checked before the family
    // is read.
    if (!entry->ifa_addr) continue;
    InterfaceAddress address{.interfaceName = entry->ifa_name,
                             .up = (entry->ifa_flags & IFF_UP) != 0,
                             .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0};
    if (entry->ifa_addr->sa_family == AF_INET) {
      auto* bytes =
          reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr);
      address.ip.assign(bytes, bytes + 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      auto* bytes =
          reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
      address.ip.assign(bytes, bytes + 16);
    } else {
      continue;
    }
    indexed.emplace_back(if_nametoindex(entry->ifa_name), std::move(address));
  }
  freeifaddrs(list);
  // The sort must be stable: it compares only the index, so addresses of one interface keep their
  // reported order.
  std::ranges::stable_sort(indexed, {}, &std::pair<unsigned, InterfaceAddress>::first);
  std::vector<InterfaceAddress> result;
  for (auto& [index, address] : indexed) result.push_back(std::move(address));
  return result;
}

}  // namespace korva
