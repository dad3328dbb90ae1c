// Proxy choice for outgoing requests, from the usual environment variables.
// libcurl's own reading knows only the lower-case forms and proxies loopback
// addresses, so the choice is made here and handed to it explicitly.
#pragma once

#include <string>
#include <string_view>

namespace morra::fetch {

struct ProxyEnv {
  std::string http_proxy;   // "HTTP_PROXY", else "http_proxy"
  std::string https_proxy;  // "HTTPS_PROXY", else "https_proxy"
  std::string no_proxy;     // "NO_PROXY", else "no_proxy"

  // The variables of the process environment.
  static ProxyEnv FromEnvironment();
};

// The proxy URL for a request to scheme://host:port, or empty for a direct
// connection. "localhost" and loopback addresses are never proxied; NO_PROXY
// holds "*" or comma-separated entries (an address, a CIDR range, a domain
// that also covers its subdomains, ".domain" for subdomains only, each
// optionally with ":port"). A proxy given without a scheme is taken as http.
std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host, int port);

}  // namespace morra::fetch
