/*
 * Checks ProxyFor against a table of environments and requests, one case per rule: scheme choice,
 * default scheme, loopback, and each NO_PROXY entry form.
 */
#include "framework/util/fetch/proxy.h"

#include <gtest/gtest.h>

namespace morra::fetch {
namespace {

// Pairs such as "suffix only on dots" and "leading dot: subdomains only" pin down the edges of
// domain matching. "https uses its own" shows the http proxy is never borrowed for https, and "v6
// cidr" shows that bracketed hosts reach range matching.
TEST(ProxyForTest, ChoosesProxyBySchemeHostAndExceptions) {
  // ProxyEnv is built in field order http_proxy, https_proxy, no_proxy; want is the expected proxy
  // URL, empty meaning a direct connection.
  struct Case {
    std::string name;
    ProxyEnv env;
    std::string scheme, host;
    int port;
    std::string want;
  } cases[] = {
      {"http proxy", {"http://p:3128", "", ""}, "http", "example.com", 80, "http://p:3128"},
      {"https uses its own", {"http://p:3128", "", ""}, "https", "example.com", 443, ""},
      {"https proxy", {"", "http://s:3128", ""}, "https", "example.com", 443, "http://s:3128"},
      {"no scheme means http", {"p:3128", "", ""}, "http", "example.com", 80, "http://p:3128"},
      {"nothing set", {"", "", ""}, "http", "example.com", 80, ""},
      {"localhost", {"http://p", "", ""}, "http", "LocalHost", 80, ""},
      {"loopback v4", {"http://p", "", ""}, "http", "127.9.0.1", 80, ""},
      {"loopback v6", {"http://p", "", ""}, "http", "[::1]", 80, ""},
      {"not loopback", {"http://p", "", ""}, "http", "10.0.0.1", 80, "http://p"},
      {"star", {"http://p", "", "*"}, "http", "example.com", 80, ""},
      {"domain and subdomain", {"http://p", "", "a.com, b.org"}, "http", "x.b.org", 80, ""},
      {"domain itself", {"http://p", "", "b.org"}, "http", "B.org", 80, ""},
      {"suffix only on dots", {"http://p", "", "b.org"}, "http", "xb.org", 80, "http://p"},
      {"leading dot: subdomains only", {"http://p", "", ".b.org"}, "http", "b.org", 80, "http://p"},
      {"leading dot subdomain", {"http://p", "", ".b.org"}, "http", "w.b.org", 80, ""},
      {"star dot", {"http://p", "", "*.b.org"}, "http", "w.b.org", 80, ""},
      {"port must match", {"http://p", "", "b.org:8080"}, "http", "b.org", 80, "http://p"},
      {"port matches", {"http://p", "", "b.org:8080"}, "http", "b.org", 8080, ""},
      {"address", {"http://p", "", "10.1.2.3"}, "http", "10.1.2.3", 80, ""},
      {"cidr", {"http://p", "", "10.0.0.0/8"}, "http", "10.200.0.1", 80, ""},
      {"cidr miss", {"http://p", "", "10.0.0.0/8"}, "http", "11.0.0.1", 80, "http://p"},
      {"v6 cidr", {"http://p", "", "fd00::/8"}, "http", "[fd12::1]", 80, ""},
  };
  for (const auto& c : cases) {
    // The case name is streamed into the failure message so a failing row can be told apart.
    EXPECT_EQ(ProxyFor(c.env, c.scheme, c.host, c.port), c.want) << c.name;
  }
}

}  // namespace
}  // namespace morra::fetch
