/*
 * Decides whether one request goes through a proxy and which one. FromEnvironment gathers the
 * three settings; ProxyFor picks the proxy by scheme and returns empty for localhost, loopback and
 * NO_PROXY matches. Bypassed tries each comma-separated NO_PROXY entry as a CIDR range, an address
 * or a domain suffix. ParseAddress puts every IP address into one 16-byte IPv4-mapped form so both
 * families compare alike.
 */
#include "framework/util/fetch/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "framework/util/env/env.h"

namespace morra::fetch {
namespace {

// An empty upper-case value falls through to the lower-case variable, so it does not hide a
// lower-case setting.
std::string FirstSet(std::string_view upper, std::string_view lower) {
  std::string v = env::Raw(upper);
  return v.empty() ? env::Raw(lower) : v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An address as 16 bytes (IPv4 mapped into IPv6), or nothing.
struct Address {
  unsigned char bytes[16];
  bool v4;
};

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::string s(text);
  Address a{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes + 12, v4, 4);
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    a.v4 = std::memcmp(a.bytes, kMapped, 12) == 0;
    return a;
  }
  return std::nullopt;
}

bool IsLoopback(const Address& a) {
  if (a.v4) return a.bytes[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes, kOne, 16) == 0;
}

bool SameAddress(const Address& a, const Address& b) {
  return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

// "10.0.0.0/8" style ranges.
bool InRange(const Address& a, std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = ParseAddress(cidr.substr(0, slash));
  int64_t bits = 0;
  if (!net || !env::ParseInt64(cidr.substr(slash + 1), &bits)) return false;
  int max = net->v4 ? 32 : 128;
  if (bits < 0 || bits > max) return false;
  if (net->v4 != a.v4) return false;
  int prefix = static_cast<int>(bits) + (net->v4 ? 96 : 0);
  for (int i = 0; i < prefix; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; a bare IPv6 address has no port.
void SplitHostPort(std::string_view entry, std::string_view* host, std::string_view* port) {
  *host = entry;
  *port = {};
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    *host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') *port = entry.substr(close + 2);
    return;
  }
  size_t colon = entry.rfind(':');
  // Split only on exactly one colon; a bare IPv6 address such as fd00::1 stays whole as host.
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    *host = entry.substr(0, colon);
    *port = entry.substr(colon + 1);
  }
}

bool Bypassed(std::string_view no_proxy, const std::string& host, const std::string& port) {
  auto address = ParseAddress(host);
  size_t start = 0;
  // The <= bound reads the entry after the last comma; an empty list yields one empty entry, then
  // stops.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(env::Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (address && InRange(*address, entry)) return true;
      continue;
    }
    std::string_view entry_host, entry_port;
    SplitHostPort(entry, &entry_host, &entry_port);
    // Ports compare as text against the request's decimal port; an entry without a port matches
    // any port.
    bool port_ok = entry_port.empty() || entry_port == port;
    if (auto entry_address = ParseAddress(entry_host)) {
      if (address && SameAddress(*address, *entry_address) && port_ok) return true;
      continue;
    }
    if (entry_host.empty()) continue;
    // "example.com" covers itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    std::string domain(entry_host);
    // "*.b.org" becomes ".b.org", the subdomain-only form.
    if (domain.rfind("*.", 0) == 0) domain.erase(0, 1);
    bool match_itself = domain.front() != '.';
    if (match_itself) domain = "." + domain;
    // With the leading dot, x.b.org matches b.org by suffix but xb.org does not; match_itself adds
    // the exact host.
    bool suffix = host.size() >= domain.size() &&
                  host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
    if ((suffix || (match_itself && host == domain.substr(1))) && port_ok) return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv{FirstSet("HTTP_PROXY", "http_proxy"), FirstSet("HTTPS_PROXY", "https_proxy"),
                  FirstSet("NO_PROXY", "no_proxy")};
}

std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     int port) {
  std::string lower_scheme = Lower(scheme);
  const std::string& proxy = lower_scheme == "https" ? env.https_proxy : env.http_proxy;
  if (proxy.empty()) return "";
  std::string h = Lower(host);
  // Lower-casing and unbracketing first lets "LocalHost" and "[::1]" be caught below.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h == "localhost") return "";
  if (auto address = ParseAddress(h); address && IsLoopback(*address)) return "";
  if (Bypassed(env.no_proxy, h, std::to_string(port))) return "";
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace morra::fetch
