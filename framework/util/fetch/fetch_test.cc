/*
 * Sends Get and Post requests to a recording HTTP server that a python3 child process runs on
 * loopback. Each test checks what the server received, echoed back as JSON: method, query, headers
 * and body. FetchTest starts one EchoServer for the whole suite. Settings fixed at process start
 * are tested by running the fetch_probe program under a chosen environment through RunProbe and
 * reading its key=value output with Field.
 */
#include "framework/util/fetch/fetch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "framework/util/sync/context.h"

// The parent's environment, passed unchanged to the spawned server.
extern char** environ;

namespace morra::fetch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The recording server (python3's http.server) in a child process.
class EchoServer {
 public:
  // The child's stdout becomes the pipe's write end, and the first line it prints is read as its
  // port, so Start blocks until the child prints it.
  void Start() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {"python3", ECHO_SERVER, nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed so that fgets sees end of file, not a hang, if
    // the child exits before printing.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    fclose(out);
    port_ = std::stoi(line);
  }
  void Stop() {
    if (pid_ > 0) {
      // Sends SIGKILL, then waitpid reaps the child; pid_ is zeroed so a second Stop does nothing.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// Shared by every FetchTest test; created and started once per suite.
EchoServer* server = nullptr;

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new EchoServer();
    server->Start();
  }
  static void TearDownTestSuite() {
    server->Stop();
    delete server;
    server = nullptr;
  }
};

// Header values as the server received them; "" when absent.
std::string ReceivedHeader(const json& record, const std::string& name) {
  // record["headers"] is a list of [name, value] pairs; the first pair whose name matches exactly,
  // case included, wins.
  for (const auto& pair : record["headers"]) {
    if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
  }
  return "";
}
bool HasHeader(const json& record, const std::string& name) {
  for (const auto& pair : record["headers"]) {
    if (pair[0].get<std::string>() == name) return true;
  }
  return false;
}

// Lowercase hex of each byte, so "\x01\x00\xff" gives "0100ff". It is compared with body_hex so
// bytes like NUL need not pass through JSON text.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

constexpr const char* kHumanAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/111.0.0.0 Safari/537.36 Edg/111.0.1661.54";
constexpr const char* kHumanAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";

// One request and what the server must see; in headers, "<url>" stands for the URL as sent.
struct RequestCase {
  std::string name;
  bool post;
  std::string path;  // with any query, as written
  std::vector<Option> options;
  std::optional<std::string> query;            // expected raw query; nullopt: no "?" at all
  std::map<std::string, std::string> headers;  // expected; "<absent>" for none
  std::string body;
};

TEST_F(FetchTest, RequestsCarryQueryHeadersAndBodyAsBuilt) {
  value::Value record = value::RecordBuilder()
                            .Add("Name", "name", "a<b>&c")
                            .Add("Count", "count", int64_t{3})
                            .Add("Pushed", "pushed", false)
                            .Build();
  // Marks a header that must not arrive at all, which differs from one that arrives empty.
  const std::string absent = "<absent>";
  std::vector<RequestCase> cases = {
      {"params merge and sort",
       false,
       "/q?c=3&b=1&a=x",
       {WithParams({{"b", "2"}})},
       "a=x&b=2&c=3",
       {},
       ""},
      {"empty params re-encode", false, "/q?z=1&a=%7e+b", {WithParams({})}, "a=~+b&z=1", {}, ""},
      {"absent params keep query", false, "/q?z=1&a=%7e+b", {}, "z=1&a=%7e+b", {}, ""},
      {"empty params, no query", false, "/q", {WithParams({})}, std::nullopt, {}, ""},
      {"space and reserved in value",
       false,
       "/q",
       {WithParams({{"q", "a b&c/é"}})},
       "q=a+b%26c%2F%C3%A9",
       {},
       ""},
      {"get defaults",
       false,
       "/q",
       {},
       std::nullopt,
       {{"Accept", absent}, {"Content-Type", absent}, {"User-Agent", "morra-fetch/1.1"}},
       ""},
      {"get ignores data",
       false,
       "/q",
       {WithText("ignored")},
       std::nullopt,
       {{"Content-Type", absent}},
       ""},
      {"canonical names",
       false,
       "/q",
       {WithHeader("x-custom-NAME", "v1"), WithHeader("accept", "text/plain")},
       std::nullopt,
       {{"X-Custom-Name", "v1"}, {"Accept", "text/plain"}},
       ""},
      {"json body wins content type",
       true,
       "/q",
       {WithHeader("content-type", "text/plain"), WithData(record)},
       std::nullopt,
       {{"Content-Type", "application/json"}},
       R"({"name":"a\u003cb\u003e\u0026c","count":3,"pushed":false})"},
      {"post without data",
       true,
       "/q",
       {},
       std::nullopt,
       {{"Content-Type", absent}, {"Content-Length", "0"}, {"Expect", absent}},
       ""},
      {"post without data keeps caller type",
       true,
       "/q",
       {WithHeader("Content-Type", "x/y")},
       std::nullopt,
       {{"Content-Type", "x/y"}},
       ""},
      {"post text",
       true,
       "/q",
       {WithText("a=1&b=2")},
       std::nullopt,
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "a=1&b=2"},
      {"post bytes",
       true,
       "/q",
       {WithBytes(std::string("\x01\x00\xff", 3))},
       std::nullopt,
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       std::string("\x01\x00\xff", 3)},
      {"human keeps caller agent",
       false,
       "/q?x=1",
       {WithHeader("user-agent", "probe"), WithHuman()},
       "x=1",
       {{"User-Agent", "probe"}, {"Referer", "<url>"}, {"Accept", kHumanAccept}},
       ""},
      {"human referer after params",
       false,
       "/q?x=1",
       {WithParams({{"a", "b"}}), WithHuman()},
       "a=b&x=1",
       {{"User-Agent", kHumanAgent}, {"Referer", "<url>"}},
       ""},
      {"options apply in order",
       false,
       "/q",
       {WithHeader("X-Order", "first"), [](Options& o) { o.Header["X-Order"] = "second"; }},
       std::nullopt,
       {{"X-Order", "second"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sends a fresh request to the shared server; SCOPED_TRACE names the case in any
    // failure.
    std::string url = server->Url(c.path);
    auto response = c.post ? Post(sync::Context::Background(), url, c.options)
                           : Get(sync::Context::Background(), url, c.options);
    ASSERT_TRUE(response.ok()) << response.error().message();
    ASSERT_EQ(response->StatusCode, 200);
    json got = json::parse(response->Body);
    // The server's JSON reports the method, whether a '?' was present, and the raw query.
    EXPECT_EQ(got["method"], c.post ? "POST" : "GET");
    if (c.query) {
      EXPECT_TRUE(got["has_query"].get<bool>());
      EXPECT_EQ(got["query"], *c.query);
    } else {
      EXPECT_FALSE(got["has_query"].get<bool>()) << got["query"];
    }
    for (const auto& [name, want] : c.headers) {
      if (want == absent) {
        EXPECT_FALSE(HasHeader(got, name)) << name << ": " << ReceivedHeader(got, name);
      } else if (want == "<url>") {
        // The Referer must equal the URL as sent, which is /q plus the expected query, so it
        // reflects any Params rewrite.
        std::string sent = server->Url("/q") + (c.query ? "?" + *c.query : "");
        EXPECT_EQ(ReceivedHeader(got, name), sent);
      } else {
        EXPECT_EQ(ReceivedHeader(got, name), want) << name;
      }
    }
    EXPECT_EQ(got["body_hex"].get<std::string>(), Hex(c.body));
  }
}

// A 500 still comes back as a Response, not an error. The posted Value "x" arrives as its JSON
// encoding, the quoted string.
TEST_F(FetchTest, EveryStatusIsReturnedAsResponse) {
  auto failed =
      Post(sync::Context::Background(), server->Url("/status/500"), {WithData(value::Value("x"))});
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  EXPECT_EQ(failed->StatusCode, 500);
  EXPECT_EQ(failed->Status, "500 Internal Server Error");
  EXPECT_EQ(json::parse(failed->Body)["body"], "\"x\"");

  auto missing = Get(sync::Context::Background(), server->Url("/status/404"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Status, "404 Not Found");
  EXPECT_EQ(missing->HeaderValue("content-type"), "application/json");
  EXPECT_EQ(missing->HeaderValue("x-echo"), "one");
  // Repeated headers keep both values, and HeaderValue gives "one" from them.
  EXPECT_EQ(missing->Header.count("X-Echo"), 2u);

  // The redirect is followed, and the final response's status and body are the ones returned.
  auto redirected = Get(sync::Context::Background(), server->Url("/redirect"));
  ASSERT_TRUE(redirected.ok());
  EXPECT_EQ(redirected->Status, "200 OK");
  EXPECT_EQ(json::parse(redirected->Body)["path"], "/landed");
}

TEST_F(FetchTest, FailuresAreReturnedWithoutResponse) {
  // An unclosed IPv6 bracket fails URL parsing, and the message starts with the parse prefix.
  auto bad = Get(sync::Context::Background(), "http://[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parse \"http://[::1\": ", 0), 0u) << bad.error().message();

  // ftp parses but is refused by Send's scheme check.
  auto scheme = Get(sync::Context::Background(), "ftp://127.0.0.1/x");
  ASSERT_FALSE(scheme.ok());
  EXPECT_NE(scheme.error().message().find("unsupported protocol scheme \"ftp\""),
            std::string::npos);

  // A port nobody listens on: bind one, note it, close it.
  EchoServer closed;
  // The server is started only to get a port and is then killed, so nothing listens there when the
  // request is made.
  closed.Start();
  std::string url = closed.Url("/q");
  closed.Stop();
  auto refused = Post(sync::Context::Background(), url, {WithText("x")});
  ASSERT_FALSE(refused.ok());
  // A refused connection is a plain failure, not kTimeout, and carries the Post prefix with the
  // URL.
  EXPECT_FALSE(refused.error().Is(errors::Kind::kTimeout));
  EXPECT_NE(refused.error().message().find("Post \"" + url + "\": "), std::string::npos);

  // NaN has no JSON form, so Post fails before sending and the message names NaN.
  auto nan =
      Post(sync::Context::Background(), server->Url("/q"), {WithData(value::Value(std::nan("")))});
  ASSERT_FALSE(nan.ok());
  EXPECT_NE(nan.error().message().find("NaN"), std::string::npos) << nan.error().message();
}

TEST_F(FetchTest, EndingContextAbortsAtOnce) {
  {
    // The cancel comes 100 ms into a /sleep/5 request. The error must be exactly Canceled, and the
    // 500 ms bound shows the wait ended soon after the cancel.
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto response = Get(ctx, server->Url("/sleep/5"));
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), errors::Canceled());
    EXPECT_LT(took, 500ms);
  }
  {
    // A 150 ms deadline yields DeadlineExceeded, not kTimeout, because the context ended the
    // exchange.
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 150ms);
    auto start = std::chrono::steady_clock::now();
    auto response = Post(ctx, server->Url("/sleep/5"), {WithText("x")});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), errors::DeadlineExceeded());
    EXPECT_LT(took, 600ms);
    cancel();
  }
  {
    // A context cancelled before the call fails at Send's first check.
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    cancel();
    auto response = Get(ctx, server->Url("/q"));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), errors::Canceled());
  }
}

TEST_F(FetchTest, ConnectionsAreReusedAcrossThreads) {
  auto first = Get(sync::Context::Background(), server->Url("/q"));
  auto second = Get(sync::Context::Background(), server->Url("/q"));
  ASSERT_TRUE(first.ok() && second.ok());
  // The same client port seen by the server shows that the second request reused the first one's
  // connection.
  EXPECT_EQ(json::parse(first->Body)["client_port"], json::parse(second->Body)["client_port"]);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Six threads each post fifteen distinct bodies through the shared client; all 90 must echo back
  // their own body.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto r = Post(sync::Context::Background(), server->Url("/q"),
                      {WithText(std::to_string(t * 100 + i))});
        if (r.ok() && json::parse(r->Body)["body"] == std::to_string(t * 100 + i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 6 * 15);
}

// A bare "5" has no unit and falls back to 30s, while "0" and "-5s" both mean no limit.
TEST(ClientTimeoutTest, ReadsDurationsAndFallsBack) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"30s", 30s},  {"5s", 5s}, {"1m30s", 90s}, {"1.5h", 5400s}, {"250ms", 250ms},
      {"soon", 30s}, {"5", 30s}, {"0", 0s},      {"-5s", 0s},     {"", 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseClientTimeout(c.text), c.want) << c.text;
}

// The process's client reads its settings once at start, so these run the
// probe program under different environments.
std::string RunProbe(const std::string& env, const std::string& url) {
  // env sets the variables for the probe only. FETCH_PROBE is the probe's path, the URL is
  // single-quoted, and stderr is merged into the text that is read.
  std::string command = "env " + env + " " FETCH_PROBE " '" + url + "' 2>&1";
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, out)) text += buffer;
  pclose(out);
  return text;
}

// Returns -1 when the key is missing; stoll reads the number up to the next space.
long long Field(const std::string& text, const std::string& name) {
  size_t at = text.find(name + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + name.size() + 1));
}

TEST_F(FetchTest, ProcessTimeoutComesFromEnvironment) {
  std::string slow = server->Url("/sleep/2");
  // A padded value still reads as 500 ms, and against /sleep/2 that limit must end in kTimeout
  // well before 1500 ms.
  std::string limited = RunProbe("HTTP_CLIENT_TIMEOUT=' 500ms '", slow);
  EXPECT_EQ(Field(limited, "timeout_ms"), 500) << limited;
  EXPECT_EQ(Field(limited, "error_kind"), static_cast<int>(errors::Kind::kTimeout)) << limited;
  EXPECT_LT(Field(limited, "took_ms"), 1500) << limited;

  // Unreadable text falls back to 30 s, long enough for the request to succeed.
  std::string unreadable = RunProbe("HTTP_CLIENT_TIMEOUT=soon", slow);
  EXPECT_EQ(Field(unreadable, "timeout_ms"), 30000) << unreadable;
  EXPECT_EQ(Field(unreadable, "status"), 200) << unreadable;

  // Zero means no limit, so the same request completes.
  std::string none = RunProbe("HTTP_CLIENT_TIMEOUT=0", slow);
  EXPECT_EQ(Field(none, "timeout_ms"), 0) << none;
  EXPECT_EQ(Field(none, "status"), 200) << none;
}

// Both cases of the proxy variables point at port 1 and NO_PROXY is emptied, so a 200 shows the
// loopback request went direct.
TEST_F(FetchTest, LoopbackIsNeverProxied) {
  // Every proxy here is a closed port: a proxied request would fail.
  std::string out =
      RunProbe("HTTP_PROXY=http://127.0.0.1:1 http_proxy=http://127.0.0.1:1 NO_PROXY= no_proxy=",
               server->Url("/q"));
  EXPECT_EQ(Field(out, "status"), 200) << out;
}

}  // namespace
}  // namespace morra::fetch
