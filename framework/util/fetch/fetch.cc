// The shared client is libcurl: one share handle holds the connection cache
// and the DNS cache for every thread; each exchange runs on its own multi
// handle so that a context that ends can wake it at once.
#include "framework/util/fetch/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "framework/util/env/env.h"
#include "framework/util/fetch/proxy.h"
#include "framework/util/humanize/duration.h"
#include "framework/util/value/json.h"

namespace morra::fetch {
namespace {

using namespace std::chrono_literals;

constexpr long kMaxIdleConnections = 48;
// Covers the connect phase only; the whole exchange is bounded separately by the process timeout.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 30;
constexpr long kExpectContinueMs = 1'000;
constexpr const char* kDefaultUserAgent = "morra-fetch/1.1";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
constexpr const char* kJsonContentType = "application/json";
constexpr const char* kHumanUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/111.0.0.0 Safari/537.36 Edg/111.0.1661.54";
constexpr const char* kHumanAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";

// The process-wide client: settings fixed at start-up and the shared caches.
class Client {
 public:
  // curl_global_init must run before any other libcurl call. The lock functions and their user
  // data are installed before any cache is shared. libcurl passes this Client to them as self,
  // which stays valid because Shared() never deletes it.
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    timeout_ = ParseClientTimeout(env::Get("HTTP_CLIENT_TIMEOUT", "30s"));
    proxy_env_ = ProxyEnv::FromEnvironment();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Pools connections and DNS answers across every easy handle that attaches this share,
    // whichever thread runs it.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  CURLSH* share() const { return share_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  const ProxyEnv& proxy_env() const { return proxy_env_; }

 private:
  // One mutex per cache kind; the access mode is ignored, so shared and single access both lock
  // exclusively.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->locks_[Slot(data)].unlock();
  }
  // Clamps any lock kind at or past the array's end to the last slot so the index stays in range;
  // CONNECT and DNS each keep a mutex of their own.
  static size_t Slot(curl_lock_data data) {
    return std::min<size_t>(static_cast<size_t>(data), CURL_LOCK_DATA_LAST - 1);
  }

  CURLSH* share_ = nullptr;
  std::chrono::nanoseconds timeout_{};
  ProxyEnv proxy_env_;
  // libcurl's share interface asks its user for the locks of each cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Never destroyed: requests may still run on other threads while the
// process exits.
Client& Shared() {
  static Client* client = new Client();
  return *client;
}

// Settles the client (and "HTTP_CLIENT_TIMEOUT") when the program loads,
// before any thread starts.
[[maybe_unused]] const bool kClientAtStartup = (Shared(), true);

// Uppercases the first letter and each letter after a hyphen and lowercases the rest, so
// "x-custom-NAME" becomes "X-Custom-Name".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Form-style escaping with uppercase hex: "a b&c/é" becomes "a+b%26c%2F%C3%A9", with each UTF-8
// byte of é escaped on its own.
void AppendQueryEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding ("+" is a space); false on a broken escape.
bool QueryUnescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // Two characters must follow the '%', so a trailing "%4" fails the whole decode.
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%7e" gives 7*16+14 = 126, the byte '~'; i then skips both digits.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

using QueryValues = std::map<std::string, std::vector<std::string>>;

// The pairs of a raw query; pairs that do not decode (or hold ";") are left out.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  size_t start = 0;
  // The <= lets a pair after a final '&' be read. That pair is empty and skipped, and start then
  // passes the end.
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, val;
    // With no '=', substr(0, npos) takes the whole pair as the key and the value stays empty, so
    // "flag" becomes flag with "".
    if (!QueryUnescape(pair.substr(0, eq), &key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), &val)) continue;
    values[key].push_back(std::move(val));
  }
  return values;
}

// Names in ascending byte order, values of one name in their order.
std::string EncodeQuery(const QueryValues& values) {
  // The std::map orders keys bytewise, so "c=3&b=1&a=x" comes out as "a=x&b=1&c=3". Every pair
  // gets '=', even one with an empty value.
  std::string out;
  for (const auto& [key, vals] : values) {
    for (const std::string& v : vals) {
      if (!out.empty()) out.push_back('&');
      AppendQueryEscaped(out, key);
      out.push_back('=');
      AppendQueryEscaped(out, v);
    }
  }
  return out;
}

struct ParsedUrl {
  std::string text;  // what is sent (query rewritten when Params is present)
  std::string scheme;
  std::string host;
  int port = 0;
};

// Parses with libcurl only to learn the scheme, host and port for the proxy choice and the scheme
// check. The text sent is the caller's string unless Params rewrites its query.
errors::Result<ParsedUrl> PrepareUrl(std::string_view url, const Options& options) {
  ParsedUrl parsed{std::string(url), {}, {}, 0};
  CURLU* handle = curl_url();
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl does not handle parse, so an "ftp" URL
  // reaches Send and fails there with the unsupported-scheme message.
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, parsed.text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(handle);
    return errors::Error("parse \"" + parsed.text + "\": " + curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* p = nullptr;
    std::string s;
    if (curl_url_get(handle, which, &p, flags) == CURLUE_OK && p) s = p;
    curl_free(p);
    return s;
  };
  parsed.scheme = part(CURLUPART_SCHEME, 0);
  parsed.host = part(CURLUPART_HOST, 0);
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL gives none, for example 80 for
  // http.
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  int64_t port_number = 0;
  // A port that does not read as a number leaves port at 0.
  if (env::ParseInt64(port, &port_number)) parsed.port = static_cast<int>(port_number);
  curl_url_cleanup(handle);

  // An engaged Params, even an empty one, re-encodes the whole query in sorted order:
  // "/q?z=1&a=%7e+b" goes out as "/q?a=~+b&z=1".
  if (options.Params) {
    // Rewritten by hand: setting a query through libcurl's URL API would
    // change the case of the escapes.
    std::string& text = parsed.text;
    size_t hash = text.find('#');
    std::string fragment = hash == std::string::npos ? "" : text.substr(hash);
    std::string head = text.substr(0, hash);
    size_t question = head.find('?');
    std::string raw_query = question == std::string::npos ? "" : head.substr(question + 1);
    head.resize(std::min(question, head.size()));
    QueryValues values = ParseQuery(raw_query);
    // Each param replaces every value its key had. With query "c=3&b=1&a=x" and {b: 2} the result
    // is "a=x&b=2&c=3".
    for (const auto& [key, val] : *options.Params) values[key] = {val};
    std::string query = EncodeQuery(values);
    // An empty query drops the '?' entirely; the fragment is put back unchanged.
    text = head + (query.empty() ? "" : "?" + query) + fragment;
  }
  return parsed;
}

// Request headers by canonical name; later settings replace earlier ones.
using HeaderSet = std::map<std::string, std::string>;

// Header is keyed by the raw name, so when two names canonicalize alike, the one later in byte
// order wins: "accept" replaces "Accept".
void ApplyHeaders(const Options& options, HeaderSet* headers) {
  for (const auto& [name, val] : options.Header) (*headers)[CanonicalHeaderName(name)] = val;
}

// A header present with an empty value counts as unset and is overwritten.
void SetIfEmpty(HeaderSet* headers, const std::string& name, const std::string& val) {
  auto it = headers->find(name);
  if (it == headers->end() || it->second.empty()) (*headers)[name] = val;
}

struct Exchange {
  Response response;
  std::string pending_status;
};

// libcurl hands over one header line per call, with its line ending; returning anything but n
// makes it abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Status and headers reset at each status line, so after a redirect or a 100 Continue only the
  // last response's headers remain.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after "100 Continue" or a redirect).
    size_t space = line.find(' ');
    // Takes everything after the first space: "HTTP/1.1 404 Not Found" gives "404 Not Found".
    exchange->response.Status =
        space == std::string_view::npos ? "" : std::string(env::Trim(line.substr(space + 1)));
    exchange->response.Header.clear();
    return n;
  }
  size_t colon = line.find(':');
  // colon > 0 skips lines with no name, such as the blank line that ends the headers. emplace into
  // the multimap keeps repeated headers.
  if (colon != std::string_view::npos && colon > 0) {
    exchange->response.Header.emplace(CanonicalHeaderName(env::Trim(line.substr(0, colon))),
                                      std::string(env::Trim(line.substr(colon + 1))));
  }
  return n;
}

// Appends each chunk as delivered; returning less than size*count would make libcurl fail the
// transfer with a write error.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->response.Body.append(data, size * count);
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs one exchange on its own easy and multi handle. It waits in a loop that wakes on transfer
// activity, at least once a second, or when ctx ends. headers is taken by value because Human may
// add to it.
errors::Result<Response> Send(const sync::Context& ctx, const char* method, const ParsedUrl& url,
                              HeaderSet headers, const Options& options, const std::string* body) {
  if (options.Human) {
    SetIfEmpty(&headers, "User-Agent", kHumanUserAgent);
    SetIfEmpty(&headers, "Referer", url.text);
    SetIfEmpty(&headers, "Accept", kHumanAccept);
  }
  // An ended context returns its error before any connection is made.
  if (ctx.Done()) return ctx.Err();
  std::string prefix =
      std::string(method == std::string_view("GET") ? "Get" : "Post") + " \"" + url.text + "\": ";
  if (url.scheme != "http" && url.scheme != "https") {
    return errors::Error(prefix + "unsupported protocol scheme \"" + url.scheme + "\"");
  }
  Client& client = Shared();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add = [&](const std::string& line) {
    // curl_slist_append returns the new head, so the old pointer is released into the call and the
    // result is taken back.
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  };
  for (const auto& [name, val] : headers) {
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    add(val.empty() ? name + ";" : name + ": " + val);
  }
  // Only what the caller asked for: no default Accept, no unasked-for
  // "Expect: 100-continue", no form content type for a body without one.
  if (!headers.count("Accept")) add("Accept:");
  // A name with a colon and nothing after it tells libcurl to drop the header it would otherwise
  // add itself.
  if (!headers.count("Expect")) add("Expect:");
  // Applies only to a request with a body, where libcurl would otherwise send its form content
  // type.
  if (body && !headers.count("Content-Type")) add("Content-Type:");

  Exchange exchange;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.text.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, client.share());
  // Keeps libcurl from using signals for timeouts, which matters when exchanges run on many
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Rounded up so a sub-millisecond limit is not lost: 1500 microseconds becomes 2 ms. A zero
  // timeout stays 0, which libcurl reads as no limit.
  long timeout_ms =
      static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(client.timeout()).count());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);  // 0: none
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The proxy comes from ProxyFor with the environment read at start-up; an empty CURLOPT_PROXY
  // makes libcurl connect directly.
  std::string proxy = ProxyFor(client.proxy_env(), url.scheme, url.host, url.port);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // the choice above is final
  // A User-Agent in the header list takes the place of this default.
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kDefaultUserAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  // POSTFIELDS does not copy, so body must outlive the transfer; Post's string lives until Send
  // returns. The explicit size lets bytes such as NUL go out.
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  // A multi handle of its own lets the context's wake-up reach only this exchange.
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_multi_add_handle(multi, easy);
  errors::Error failure;
  bool finished = false;
  CURLcode result = CURLE_OK;
  {
    // When ctx ends, curl_multi_wakeup breaks the current curl_multi_poll at once rather than
    // after its one-second wait.
    sync::Registration wake = ctx.AfterFunc([multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (mc != CURLM_OK) {
        failure = errors::Error(prefix + curl_multi_strerror(mc));
        break;
      }
      // Checked after each perform, so an end that came during perform or during a wake-up is seen
      // before the loop polls again.
      if (ctx.Done()) break;
      // Waits up to 1000 ms for socket activity or a wake-up, then loops to drive the transfer
      // again.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        failure = errors::Error(prefix + curl_multi_strerror(mc));
        break;
      }
    }
    // Stopped while the multi handle still exists; the handle is freed only after this block.
    wake.Stop();
  }
  curl_multi_remove_handle(multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);

  // An unfinished transfer means either a libcurl loop error or an ended context; the loop error
  // comes first.
  if (!finished) {
    if (failure) return failure;
    return ctx.Err();
  }
  if (result != CURLE_OK) {
    // A transfer that failed while ctx ended reports the context's error, not libcurl's.
    if (ctx.Done()) return ctx.Err();
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
    // Only CURLE_OPERATION_TIMEDOUT, which libcurl uses for both the overall and the connect
    // time-out, becomes kTimeout.
    return errors::Error(prefix + detail, result == CURLE_OPERATION_TIMEDOUT
                                              ? errors::Kind::kTimeout
                                              : errors::Kind::kGeneric);
  }
  exchange.response.StatusCode = static_cast<int>(status);
  // When the status line carries no text after the code, Status falls back to the code alone, for
  // example "200".
  if (exchange.response.Status.empty()) exchange.response.Status = std::to_string(status);
  return std::move(exchange.response);
}

// Applies options in order, so a later one overwrites an earlier one's setting; empty functions
// are skipped.
Options Build(const std::vector<Option>& options) {
  Options built;
  for (const Option& option : options) {
    if (option) option(built);
  }
  return built;
}

}  // namespace

std::string Response::HeaderValue(std::string_view name) const {
  auto it = Header.find(CanonicalHeaderName(name));
  return it == Header.end() ? "" : it->second;
}

Option WithData(value::Value v) {
  return [v = std::move(v)](Options& o) { o.Data = v; };
}
Option WithText(std::string text) {
  return [text = std::move(text)](Options& o) { o.Data = Text{text}; };
}
Option WithBytes(std::string bytes) {
  return [bytes = std::move(bytes)](Options& o) { o.Data = Bytes{bytes}; };
}
Option WithHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](Options& o) { o.Header[name] = value; };
}
// Replaces any earlier Params; an empty map still turns on the query rewrite.
Option WithParams(std::map<std::string, std::string> params) {
  return [params = std::move(params)](Options& o) { o.Params = params; };
}
Option WithHuman(bool on) {
  return [on](Options& o) { o.Human = on; };
}

// Negative durations clamp to zero, so "-5s" gives 0, and text that does not parse, such as
// "soon", gives 30s.
std::chrono::nanoseconds ParseClientTimeout(std::string_view text) {
  auto parsed = humanize::ParseDuration(text);
  if (!parsed.ok()) return 30s;
  return std::max(parsed.value(), std::chrono::nanoseconds::zero());
}

std::chrono::nanoseconds ClientTimeout() { return Shared().timeout(); }

// GET sends no body, so any Data in the options is ignored.
errors::Result<Response> Get(const sync::Context& ctx, std::string_view url,
                             const std::vector<Option>& options) {
  Options built = Build(options);
  auto parsed = PrepareUrl(url, built);
  if (!parsed.ok()) return parsed.error();
  HeaderSet headers;
  ApplyHeaders(built, &headers);
  return Send(ctx, "GET", *parsed, std::move(headers), built, nullptr);
}

errors::Result<Response> Post(const sync::Context& ctx, std::string_view url,
                              const std::vector<Option>& options) {
  Options built = Build(options);
  auto parsed = PrepareUrl(url, built);
  if (!parsed.ok()) return parsed.error();
  std::string body;
  std::string content_type;
  // Text and bytes are sent as given with the form content type. No Data, or an absent Value,
  // sends an empty body with no content type.
  if (const auto* text = std::get_if<Text>(&built.Data)) {
    body = text->text;
    content_type = kFormContentType;
  } else if (const auto* bytes = std::get_if<Bytes>(&built.Data)) {
    body = bytes->bytes;
    content_type = kFormContentType;
  } else if (const auto* v = std::get_if<value::Value>(&built.Data);
             v && v->category() != value::Category::kAbsent) {
    auto json = value::ToJson(*v);
    // A Value with no JSON form, such as NaN, fails before any request is made.
    if (!json.ok()) return json.error();
    body = std::move(json.value());
    content_type = kJsonContentType;
  }
  HeaderSet headers;
  ApplyHeaders(built, &headers);
  // A content type from Data replaces one the caller set; without Data the caller's header stands.
  if (!content_type.empty()) headers["Content-Type"] = content_type;
  return Send(ctx, "POST", *parsed, std::move(headers), built, &body);
}

}  // namespace morra::fetch
