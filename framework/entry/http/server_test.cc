// The server driven over real loopback sockets: raw bytes, curl and
// python3's http.client.
#include "framework/entry/http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "framework/entry/http/testing/tcp.h"
#include "framework/util/sync/sync.h"

namespace morra::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A client socket with a 10-second receive limit, so a test never hangs.
class RawClient {
 public:
  // A failed connect is recorded rather than asserted, so a test can check that a connection is
  // refused.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The 10-second receive limit makes every read below give up instead of blocking forever.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a socket the server already closed into an error return
    // instead of a SIGPIPE that would kill the test process.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes (or the time limit).
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // End of stream, an error and the receive timeout all end the read with what was gathered so
      // far.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until out ends with the given text.
  std::string ReadUntil(const std::string& end) {
    std::string out;
    char c;
    // Reads one byte at a time so nothing past the marker is consumed and the next read starts
    // exactly after it.
    while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
      if (::recv(fd_, &c, 1, 0) != 1) return out;
      out += c;
    }
    return out;
  }
  // True when the server closed the connection (read gives end of stream).
  bool Closed() {
    char c;
    // Only an orderly close gives 0. Arriving data or the timeout yields false.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One parsed reply. Headers are kept in a multimap so repeated fields such as Vary are all kept.
struct Reply {
  std::string statusLine;
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string Header(const std::string& key) const {
    auto it = headers.find(key);
    // An absent header reads as "", which the tests use to check that a field was not sent.
    return it == headers.end() ? "" : it->second;
  }
  std::vector<std::string> All(const std::string& key) const {
    std::vector<std::string> out;
    // Values with the same key come back in the order they appeared in the reply.
    for (auto [it, end] = headers.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

// Splits a byte stream into replies, bodies delimited by Content-Length
// (none for HEAD replies and 1xx/204/304), or the rest of the stream.
std::vector<Reply> parseReplies(std::string_view in, const std::vector<bool>& head = {}) {
  std::vector<Reply> out;
  while (!in.empty()) {
    size_t end = in.find("\r\n\r\n");
    // A reply head that is not complete ends parsing, and the partial bytes are dropped.
    if (end == std::string_view::npos) break;
    Reply r;
    std::string_view head_text = in.substr(0, end);
    in.remove_prefix(end + 4);
    size_t eol = head_text.find("\r\n");
    r.statusLine = std::string(head_text.substr(0, eol));
    while (eol != std::string_view::npos) {
      head_text.remove_prefix(eol + 2);
      eol = head_text.find("\r\n");
      std::string_view line = head_text.substr(0, eol);
      // Assumes every header line uses ": " as the separator, as this server writes them.
      size_t colon = line.find(": ");
      r.headers.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    // "HTTP/1.1 200 OK" has its three status digits at offsets 9 to 11, giving 200.
    int status = std::stoi(r.statusLine.substr(9, 3));
    // head is indexed by reply position, because a HEAD reply carries Content-Length but no body.
    bool noBody = (out.size() < head.size() && head[out.size()]) || status < 200 || status == 204 ||
                  status == 304;
    if (!noBody) {
      std::string length = r.Header("Content-Length");
      // Without Content-Length the body is everything left, which fits replies ended by closing
      // the connection.
      size_t n = length.empty() ? in.size() : std::stoul(length);
      r.body = std::string(in.substr(0, n));
      // min guards against a declared length longer than the bytes actually received.
      in.remove_prefix(std::min(n, in.size()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cancellable context lets TearDown end it, so Shutdown does not wait for requests still
    // running.
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    server_ = New(ctx_);
    server_->Handle("POST", "/-/healthy", [](Context& c) { return c.Success("Healthy"); });
    // The same route is registered for both methods so HEAD tests have a matching GET-like
    // handler.
    for (const char* method : {"GET", "HEAD"}) {
      server_->Handle(method, "/users/:id", [](Context& c) { return c.Success(c.Param("id")); });
    }
    server_->Handle("POST", "/echo", [](Context& c) {
      c.Response().Write(c.Request().body);
      return errors::Error();
    });
    auto listener = testing::ListenLoopback();
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = *listener;
    port_ = testing::PortOf(*listener_);
    // Serve runs on its own thread, and the future keeps its result for the lifecycle assertions.
    served_ = std::async(std::launch::async, [this] { return server_->Serve(listener_); });
  }

  void TearDown() override {
    // Cancel comes before Shutdown, so Shutdown closes leftover connections at once instead of
    // waiting on them.
    cancel_();
    server_->Shutdown();
    // valid() is false when a test already consumed the result with get().
    if (served_.valid()) served_.wait();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // One request on its own connection ("Connection: close").
  Reply exchange(const std::string& request, bool head = false) {
    RawClient client(port_);
    client.Send(request);
    // The single flag marks the only expected reply as a HEAD reply.
    auto replies = parseReplies(client.ReadAll(), {head});
    return replies.empty() ? Reply{} : replies[0];
  }

  sync::Context ctx_ = sync::Context::Background();
  sync::CancelFunc cancel_;
  std::shared_ptr<Server> server_;
  entry::ListenerPtr listener_;
  int port_ = 0;
  std::future<errors::Error> served_;
};

TEST_F(ServerTest, SuccessReplyExactly) {
  Reply r = exchange("POST /-/healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "{\"code\":0,\"data\":\"Healthy\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // 28 is the 27 characters of the JSON record plus its trailing newline.
  EXPECT_EQ(r.Header("Content-Length"), "28");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(r.Header("Vary"), "Origin");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_THAT(r.Header("Date"),
              ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  // No Access-Control-Allow-Headers is sent when the request names no headers.
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "");
}

TEST_F(ServerTest, CurlGetsTabIndentedJson) {
  std::string out = run("curl -s -X POST " + url("/-/healthy"));
  EXPECT_EQ(out, "{\n\t\"code\": 0,\n\t\"data\": \"Healthy\"\n}\n");
  // Wrong method: 405 with the sorted Allow list and the JSON reason.
  out = run("curl -s -i " + url("/-/healthy"));
  auto replies = parseReplies(out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].statusLine, "HTTP/1.1 405 Method Not Allowed");
  // OPTIONS appears in the Allow list because the router answers OPTIONS automatically for each
  // registered path.
  EXPECT_EQ(replies[0].Header("Allow"), "OPTIONS, POST");
  EXPECT_EQ(replies[0].body,
            "{\"code\":405,\"reason\":\"GET URL /-/healthy was not allow on this server\"}\n");
  EXPECT_EQ(replies[0].Header("Content-Type"), "");
}

TEST_F(ServerTest, NotFoundAndRedirectReplies) {
  Reply r = exchange("GET /nope%3Cb%3E HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r.body,
            "{\"code\":404,\"reason\":\"requested URL /nope\\u003cb\\u003e was not found on "
            "this server\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Vary"), "Origin");

  // A trailing slash on a GET gives 301 with an HTML body, and the query string is kept in
  // Location.
  r = exchange("GET /users/42/?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r.Header("Location"), "/users/42?a=1");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<a href=\"/users/42?a=1\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");

  // The wrong-case POST path is fixed to the registered one with 308, which keeps the method, and
  // has no body.
  r = exchange(
      "POST /-/HEALTHY HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 308 Permanent Redirect");
  EXPECT_EQ(r.Header("Location"), "/-/healthy");
  EXPECT_EQ(r.Header("Content-Type"), "");
  EXPECT_EQ(r.body, "");

  // The trailing-slash redirect for HEAD is 308 rather than 301, and it still declares an HTML
  // type.
  r = exchange("HEAD /users/42/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 308 Permanent Redirect");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(ServerTest, PreflightAnswer) {
  // The path is not registered, which shows that pre-flight answers do not depend on routes.
  Reply r = exchange(
      "OPTIONS /anything HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Headers: X-Token\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 204 No Content");
  // Three separate Vary fields are expected, in the order the server adds them.
  EXPECT_EQ(r.All("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                     "Access-Control-Request-Headers"}));
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "X-Token");
  EXPECT_EQ(r.Header("Content-Length"), "");
  EXPECT_EQ(r.body, "");

  r = exchange("OPTIONS /-/healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 204 No Content");
  EXPECT_FALSE(r.headers.count("Access-Control-Allow-Headers"));
  // The empty Allow field shows that the router never saw the request.
  EXPECT_EQ(r.Header("Allow"), "");  // never reaches the router
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  RawClient client(port_);
  // Five requests in one write, including a chunked body of 3 plus 4 bytes. Only the last one asks
  // for the connection to close.
  client.Send(
      "GET /users/1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "HEAD /users/2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
      "GET /users/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The third flag marks the HEAD reply, whose declared length must not be taken from the stream.
  auto replies = parseReplies(client.ReadAll(), {false, false, true, false, false});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].body, "{\"code\":0,\"data\":\"1\"}\n");
  EXPECT_EQ(replies[0].Header("Connection"), "");
  EXPECT_EQ(replies[1].body, "hello");
  // HEAD: the length the body would have, and no body.
  EXPECT_EQ(replies[2].statusLine, "HTTP/1.1 200 OK");
  // 22 is the length of the record for id "2" including its newline, the same as for a GET.
  EXPECT_EQ(replies[2].Header("Content-Length"), "22");
  EXPECT_EQ(replies[2].body, "");
  EXPECT_EQ(replies[3].body, "abcdefg");
  EXPECT_EQ(replies[4].body, "{\"code\":0,\"data\":\"3\"}\n");
  // Only the reply to the request that asked for close carries the header. The earlier replies
  // kept the connection open.
  EXPECT_EQ(replies[4].Header("Connection"), "close");
}

TEST_F(ServerTest, ExpectContinue) {
  RawClient client(port_);
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n");
  // ReadUntil takes only the interim 100 reply, so the final reply is left for the next read.
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("body");
  auto replies = parseReplies(client.ReadAll());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(replies[0].body, "body");

  Reply r =
      exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: magic\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 417 Expectation Failed");
  EXPECT_EQ(r.Header("Connection"), "close");
}

TEST_F(ServerTest, UnservableRequests) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // Missing Host on 1.1, a malformed header line, a bad percent escape, a bad chunk size, HTTP/2.0
  // and a one-mebibyte header. Each case must produce exactly these bytes and a closed connection.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Field\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported" + headers + "505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large" + headers +
           "431 Request Header Fields Too Large"},
  };
  // Each case gets a fresh connection, because every error reply closes the connection.
  for (const auto& c : cases) {
    RawClient client(port_);
    client.Send(c.request);
    EXPECT_EQ(client.ReadAll(), c.reply) << c.request.substr(0, 40);
  }
  // The server still serves.
  EXPECT_EQ(exchange("POST /-/healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").body,
            "{\"code\":0,\"data\":\"Healthy\"}\n");
}

TEST_F(ServerTest, OtherVersions) {
  RawClient client(port_);
  client.Send(
      "GET /users/9 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "GET /users/10 HTTP/1.0\r\n\r\n");
  auto replies = parseReplies(client.ReadAll());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].statusLine, "HTTP/1.0 200 OK");
  // A 1.0 client that asked for keep-alive gets the header echoed back.
  EXPECT_EQ(replies[0].Header("Connection"), "keep-alive");
  EXPECT_EQ(replies[1].body, "{\"code\":0,\"data\":\"10\"}\n");
  // A later 1.x minor version is served as 1.1.
  Reply r = exchange("GET /users/11 HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "{\"code\":0,\"data\":\"11\"}\n");
}

TEST_F(ServerTest, PythonHttpClientKeepAlive) {
  std::string script =
      "import http.client\n"
      "c = http.client.HTTPConnection('127.0.0.1', " +
      std::to_string(port_) +
      ")\n"
      "for method, path, body in [('POST', '/-/healthy', None), ('GET', '/users/7', None),\n"
      "                           ('POST', '/echo', 'x' * 100000), ('HEAD', '/users/8', None),\n"
      "                           ('OPTIONS', '/x', None), ('GET', '/none', None)]:\n"
      "    c.request(method, path, body=body, headers={'User-Agent': 'python'})\n"
      "    r = c.getresponse()\n"
      "    data = r.read()\n"
      "    print(r.status, r.getheader('Content-Length'), len(data), data[:60].decode())\n"
      "print(c.sock is not None)\n";
  // The script goes inside a double-quoted shell string, so the four characters special there are
  // escaped with a backslash.
  std::string out = run("python3 -c \"" + [&] {
    std::string escaped;
    for (char ch : script) {
      if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') escaped += '\\';
      escaped += ch;
    }
    return escaped;
  }() + "\"");
  // A body ending in a newline plus print's own newline gives the blank lines. HEAD shows length
  // 22 with 0 bytes read, the 204 has no Content-Length, and the final True means the connection
  // stayed open through all six requests.
  EXPECT_EQ(out,
            "200 28 28 {\"code\":0,\"data\":\"Healthy\"}\n\n"
            "200 22 22 {\"code\":0,\"data\":\"7\"}\n\n"
            "200 100000 100000 " +
                std::string(60, 'x') +
                "\n"
                "200 22 0 \n"
                "204 None 0 \n"
                "404 73 73 {\"code\":404,\"reason\":\"requested URL /none was not found on t\n"
                "True\n");
}

TEST_F(ServerTest, HandlerFailuresAndExceptions) {
  server_->Handle("GET", "/fail", [](Context&) { return errors::Error("broken"); });
  server_->Handle("GET", "/fail-after-reply", [](Context& c) {
    c.Success("partial");
    return errors::Error("broken");
  });
  server_->Handle("GET", "/throw",
                  [](Context&) -> errors::Error { throw std::runtime_error("boom"); });
  // A failure returned before any reply is written becomes a bare 503 with no body.
  Reply r = exchange("GET /fail HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r.body, "");
  // A failure after the reply was written leaves the 200 and its body unchanged.
  r = exchange("GET /fail-after-reply HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "{\"code\":0,\"data\":\"partial\"}\n");
  // A raised exception ends the request and its connection without a reply.
  RawClient client(port_);
  client.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadAll(), "");
}

// A route whose handler waits until released. The signals are shared with
// the handler, which may outlive the test on its connection thread.
class ShutdownTest : public ServerTest {
 protected:
  // Shared through a shared_ptr, so the handler keeps the promises alive if it finishes after the
  // fixture is gone.
  struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    // A shared_future lets every handler call wait on the one release.
    std::shared_future<void> released = release.get_future().share();
  };

  void SetUp() override {
    ServerTest::SetUp();
    // The lambda copies the shared_ptr, not the fixture's this pointer.
    server_->Handle("GET", "/slow", [gate = gate_](Context& c) {
      gate->entered.set_value();
      gate->released.wait();
      return c.Success("slow");
    });
  }
  // Sends a request for the slow route and waits until its handler runs.
  void startSlow(RawClient& client) {
    client.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for entry guarantees that a request is in flight before any shutdown starts.
    gate_->entered.get_future().wait();
  }
  void releaseSlow() { gate_->release.set_value(); }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(ShutdownTest, ClosesIdleAndWaitsForActive) {
  RawClient idle(port_);
  idle.Send("GET /users/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the whole reply leaves this connection idle, with no request running.
  ASSERT_THAT(idle.ReadUntil("\"1\"}\n"), HasSubstr("200 OK"));

  RawClient active(port_);
  startSlow(active);

  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(); });
  // The idle connection is closed, Serve returns, new connections fail.
  EXPECT_TRUE(idle.Closed());
  ASSERT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Serve reports the closed kind once Shutdown has begun.
  EXPECT_TRUE(served_.get().Is(errors::Kind::kClosed));
  RawClient late(port_);
  // The listener is closed, so a new connection is refused.
  EXPECT_FALSE(late.connected());
  // Shutdown waits for the running request.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  releaseSlow();
  auto replies = parseReplies(active.ReadAll());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "{\"code\":0,\"data\":\"slow\"}\n");
  // The reply finished during shutdown tells the client that the connection is closing.
  EXPECT_EQ(replies[0].Header("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Every connection drained before the context ended, so Shutdown reports no failure.
  EXPECT_TRUE(shutdown.get().ok());
}

TEST_F(ShutdownTest, ReportsTheContextWhenItEndsFirst) {
  RawClient active(port_);
  startSlow(active);

  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(); });
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Ending the context while the handler still waits forces Shutdown to give up and return the
  // context's failure.
  cancel_();
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(shutdown.get().message(), "context canceled");
  // The connection was closed under the running handler.
  releaseSlow();
  // The reply written after the release goes nowhere, because the connection was already closed.
  EXPECT_EQ(active.ReadAll(), "");
}

TEST(ServerLifecycleTest, ShutdownBeforeServe) {
  auto server = New(sync::Context::Background());
  // Shutdown before Serve reports no failure, and it marks the server so a later Serve returns the
  // closed kind at once.
  EXPECT_TRUE(server->Shutdown().ok());
  auto listener = testing::ListenLoopback();
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(server->Serve(*listener).Is(errors::Kind::kClosed));
}

TEST(ServerLifecycleTest, ServeReturnsTheListenerFailure) {
  auto server = New(sync::Context::Background());
  auto listener = testing::ListenLoopback();
  ASSERT_TRUE(listener.ok());
  (*listener)->Close();
  errors::Error err = server->Serve(*listener);
  EXPECT_EQ(err.message(), "use of closed listener");
}

}  // namespace
}  // namespace morra::http
