/*
 * Checks SelectInternal against hand-built interface lists, and checks that Internal on the
 * running host returns either nothing or a dotted non-loopback IPv4 address.
 */
#include "framework/util/ip/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

namespace morra::ip {
namespace {

// The selection reads only IFF_UP, so kUp and kDown differ for it in that bit alone.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
constexpr unsigned kDown = 0;

// Builds one IPv4 entry from text; a text that inet_pton rejects fails the test. The mask defaults
// to present, so the entry counts unless a case passes false.
InterfaceAddress v4(std::string name, unsigned flags, const char* text, bool mask = true) {
  InterfaceAddress a;
  a.name = std::move(name);
  a.flags = flags;
  a.family = AF_INET;
  a.has_mask = mask;
  EXPECT_EQ(inet_pton(AF_INET, text, a.bytes.data()), 1) << text;
  return a;
}

// The IPv6 counterpart, filling all 16 bytes.
InterfaceAddress v6(std::string name, unsigned flags, const char* text, bool mask = true) {
  InterfaceAddress a;
  a.name = std::move(name);
  a.flags = flags;
  a.family = AF_INET6;
  a.has_mask = mask;
  EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
  return a;
}

// The link-layer entry an interface has besides its addresses.
InterfaceAddress link(std::string name, unsigned flags) {
  // It has no mask and no address bytes, so it is never selected; it only fixes where the
  // interface falls in the visiting order.
  InterfaceAddress a;
  a.name = std::move(name);
  a.flags = flags;
  a.family = AF_PACKET;
  return a;
}

struct Case {
  const char* what;
  std::vector<InterfaceAddress> list;
  std::string want;
};

TEST(InternalTest, SelectionTable) {
  const std::vector<Case> cases = {
      {"nothing listed", {}, ""},
      {"only loopback and a down interface",
       {v4("lo", kUp | IFF_LOOPBACK, "127.0.0.1"), v4("eth0", kDown, "192.168.1.20")},
       ""},
      {"names beginning with lo are skipped whatever they hold",
       {v4("lo1", kUp, "10.0.0.5"), v4("lo:1", kUp, "10.0.0.6"), v4("lo0", kUp, "10.0.0.7"),
        v4("eth1", kUp, "10.0.0.8")},
       "10.0.0.8"},
      {"link-local IPv6 first, IPv4 second",
       {v6("eth0", kUp, "fe80::1"), v4("eth0", kUp, "192.168.1.20")},
       "192.168.1.20"},
      {"loopback addresses on an ordinary interface are skipped",
       {v4("eth0", kUp, "127.0.0.2"), v6("eth0", kUp, "::1"), v4("eth0", kUp, "172.16.0.9")},
       "172.16.0.9"},
      {"an address without a mask does not count",
       {v4("eth0", kUp, "10.1.1.1", false), v4("eth0", kUp, "10.1.1.2")},
       "10.1.1.2"},
      {"IPv4-mapped IPv6 is written dotted", {v6("eth0", kUp, "::ffff:10.2.3.4")}, "10.2.3.4"},
      {"IPv4-mapped loopback is skipped",
       {v6("eth0", kUp, "::ffff:127.0.0.1"), v4("eth0", kUp, "10.2.3.5")},
       "10.2.3.5"},
      {"IPv4-compatible (not mapped) IPv6 is not IPv4", {v6("eth0", kUp, "::10.2.3.4")}, ""},
      {"interface order is that of first appearance",
       {link("wlan0", kUp), link("eth0", kUp), v4("eth0", kUp, "10.0.0.1"),
        v4("wlan0", kUp, "10.0.0.2")},
       "10.0.0.2"},
      {"a down interface is passed over for the next",
       {v4("eth0", kDown, "10.0.0.1"), v4("eth1", kUp, "10.0.0.2")},
       "10.0.0.2"},
      {"only IPv6 global addresses", {v6("eth0", kUp, "2001:db8::1")}, ""},
  };
  for (const auto& c : cases) {
    // The case description is streamed in to name a failing row.
    EXPECT_EQ(SelectInternal(c.list), c.want) << c.what;
  }
}

// Runs against the real interface list, so it only checks the form of the answer.
TEST(InternalTest, HostAnswerIsEmptyOrADottedNonLoopbackAddress) {
  std::string got = Internal();
  if (got.empty()) return;  // a host with only loopback
  in_addr addr{};
  ASSERT_EQ(inet_pton(AF_INET, got.c_str(), &addr), 1) << got;
  // rfind with position 0 tests the prefix, so any 127. address fails.
  EXPECT_NE(got.rfind("127.", 0), 0u) << got;
}

}  // namespace
}  // namespace morra::ip
