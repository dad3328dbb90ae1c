/*
 * Finds the host's internal IPv4 address. Internal copies the getifaddrs list into
 * InterfaceAddress values, frees it, and hands them to SelectInternal. SelectInternal keeps the
 * listing's interface order and returns the first usable address as dotted text.
 */
#include "framework/util/ip/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace morra::ip {

namespace {

// The four IPv4 bytes of an IPv4 address or an IPv4-mapped IPv6 address.
std::optional<std::array<uint8_t, 4>> asIPv4(const InterfaceAddress& a) {
  std::array<uint8_t, 4> v4{};
  if (a.family == AF_INET) {
    std::memcpy(v4.data(), a.bytes.data(), 4);
    return v4;
  }
  if (a.family != AF_INET6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return std::nullopt;
  }
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return std::nullopt;
  std::memcpy(v4.data(), a.bytes.data() + 12, 4);
  return v4;
}

bool isIPv6Loopback(const InterfaceAddress& a) {
  if (a.family != AF_INET6) return false;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

std::string dotted(const std::array<uint8_t, 4>& v4) {
  return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
         std::to_string(v4[3]);
}

}  // namespace

std::string SelectInternal(const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> order;
  for (const auto& a : addresses) {
    bool seen = false;
    // Deduplicates names in first-appearance order, so an interface listed first by a link entry
    // is visited first.
    for (const auto& name : order) seen = seen || name == a.name;
    if (!seen) order.push_back(a.name);
  }
  for (const auto& name : order) {
    // This is a name-prefix test only: lo1 and lo:1 are skipped whatever their flags.
    if (name.compare(0, 2, "lo") == 0) continue;
    for (const auto& a : addresses) {
      if (a.name != name) continue;
      // Break moves straight to the next interface, since the rest of this one's entries carry the
      // same down flags.
      if ((a.flags & IFF_UP) == 0) break;  // the flags are the interface's own
      if (!a.has_mask || isIPv6Loopback(a)) continue;
      auto v4 = asIPv4(a);
      // 127.x addresses, plain or mapped, are skipped even on an ordinary interface.
      if (!v4 || (*v4)[0] == 127) continue;
      return dotted(*v4);
    }
  }
  return std::string();
}

std::string Internal() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::string();
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress a;
    a.name = it->ifa_name ? it->ifa_name : "";
    a.flags = it->ifa_flags;
    a.has_mask = it->ifa_netmask != nullptr;
    // An entry with no address keeps family 0 and is never selected.
    if (it->ifa_addr != nullptr) {
      a.family = it->ifa_addr->sa_family;
      if (a.family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        std::memcpy(a.bytes.data(), &in->sin_addr, 4);
      } else if (a.family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
      }
    }
    addresses.push_back(std::move(a));
  }
  // The list is freed before selection; every field needed was copied above.
  freeifaddrs(list);
  return SelectInternal(addresses);
}

}  // namespace morra::ip
