// The host's internal address: the address the management port is reached
// at when no address is configured.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morra::ip {

// One address of one network interface, as the system lists them.
struct InterfaceAddress {
  std::string name;                 // interface name ("eth0")
  unsigned flags = 0;               // interface flags (IFF_UP, IFF_LOOPBACK, ...)
  int family = 0;                   // AF_INET, AF_INET6, or another family (skipped)
  std::array<uint8_t, 16> bytes{};  // 4 bytes for AF_INET, 16 for AF_INET6
  bool has_mask = false;            // the address carries a network mask
};

// The first non-loopback IPv4 address, in dotted form, of an interface that
// is up and whose name does not begin with "lo"; IPv4-mapped IPv6 addresses
// count as IPv4. Empty when there is none or the interfaces cannot be listed.
std::string Internal();

// The selection Internal applies to the listed addresses. Interfaces are
// visited in the order of their first appearance in the list, and each
// interface's addresses in list order.
std::string SelectInternal(const std::vector<InterfaceAddress>& addresses);

}  // namespace morra::ip
