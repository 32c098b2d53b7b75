// The host's network interface addresses, in interface order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace korva {

struct InterfaceAddress {
  std::string interfaceName;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> ip;  // 4 bytes for IPv4, 16 for IPv6
};

// Every IP address of every interface, grouped by interface in index order, each interface's addresses
// in the order the system reports them.
Result<std::vector<InterfaceAddress>> listInterfaceAddresses();

}  // namespace korva
