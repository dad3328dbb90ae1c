// Serving connections: the accept loop, one thread per connection running
// HTTP/1.1 on Beast's parser and serializer over entry::Conn, and the
// graceful shutdown. Beast is confined to this file.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "framework/entry/http/server.h"
#include "framework/pkg/log/logger.h"

namespace morra::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

// The longest request head (request line and fields) accepted.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// The longest request body accepted: bodies are read into memory before the
// handler runs, so they need a bound.
constexpr uint64_t kMaxBodyBytes = 64ull << 20;

// A connection's state for the graceful shutdown.
enum ConnState : int { kIdle, kActive, kClosed };

// entry::Conn as Beast's synchronous stream. Reads mark the connection
// active; a reply is written with one Write, gathering its buffers first.
class ConnStream {
 public:
  // Holds references only: conn and state must outlive the stream. serveConn keeps both in Tracked
  // for the whole connection loop.
  ConnStream(entry::Conn& conn, std::atomic<int>& state) : conn_(conn), state_(state) {}

  // One Read into the first non-empty buffer, returning its count; Beast calls again for more. EOF
  // maps to net::error::eof, which Beast treats as the end of the stream; any other failure maps
  // to connection_aborted. The compare-exchange moves only kIdle to kActive, so a connection that
  // Shutdown marked kClosed stays closed.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.Read(b.data(), b.size());
      if (!n.ok()) {
        ec = n.error().Is(errors::Kind::kEof) ? beast::error_code(net::error::eof)
                                              : beast::error_code(net::error::connection_aborted);
        return 0;
      }
      int idle = kIdle;
      state_.compare_exchange_strong(idle, kActive);
      return *n;
    }
    // Every buffer was empty: nothing was read, and no error is reported.
    return 0;
  }

  // The throwing overload that Beast's sync read stream check also requires.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // The first pass counts the non-empty buffers and their total size. A single buffer is written
  // in place; several are copied into scratch_, so each reply goes out in one Write. Once Write
  // succeeds, the whole total is reported as written.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    size_t total = 0;
    size_t pieces = 0;
    net::const_buffer single;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      single = b;
      total += b.size();
      pieces++;
    }
    if (pieces == 0) return 0;
    const void* data = single.data();
    if (pieces > 1) {
      // scratch_ lives as long as the stream, so its capacity carries over between replies.
      scratch_.clear();
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        net::const_buffer b = *it;
        scratch_.append(static_cast<const char*>(b.data()), b.size());
      }
      data = scratch_.data();
    }
    auto n = conn_.Write(data, total);
    if (!n.ok()) {
      // Every write failure is reported as broken_pipe, which ends Beast's write.
      ec = net::error::broken_pipe;
      return 0;
    }
    return total;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Raw bytes written outside Beast's serializer, for early error replies and the 100 Continue
  // line.
  bool WriteText(std::string_view text) { return conn_.Write(text.data(), text.size()).ok(); }

 private:
  entry::Conn& conn_;
  std::atomic<int>& state_;
  std::string scratch_;
};

// Compile-time check that ConnStream has the read_some and write_some shapes Beast's synchronous
// read and write need.
static_assert(beast::is_sync_read_stream<ConnStream>::value);
static_assert(beast::is_sync_write_stream<ConnStream>::value);

// Parses a request straight into a router::Request.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  // req must outlive the parser; every callback writes straight into it.
  explicit RequestParser(router::Request& req) : req_(req) {}

 private:
  // The method is kept as its text, so unknown extension methods keep their spelling; the verb
  // enum is ignored.
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  // Each field is handed to header.Add as soon as it is parsed, in arrival order.
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    req_.header.Add(std::string_view(name.data(), name.size()),
                    std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  // Reserves at most 1 MiB whatever Content-Length claims, so a large declared length allocates
  // nothing before its bytes arrive. The parser's body_limit bounds the real size.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) req_.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, 1 << 20)));
  }
  // Returning the full size tells the parser every byte was consumed. Chunked bodies append the
  // same way, and chunk extensions are dropped.
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  router::Request& req_;
};

// ASCII-only case-insensitive comparison. The casts keep bytes above 127 from reaching tolower as
// negative values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Fills the path, query and host from the request-target: origin form
// ("/p?q"), absolute form ("http://host/p?q"), "*", or for CONNECT the
// authority. False for anything else or a malformed escape.
bool parseTarget(router::Request& req) {
  std::string_view t = req.target;
  req.host.assign(req.header.Get("Host"));
  if (t == "*") {
    req.path = "*";
    return true;
  }
  if (req.method == "CONNECT" && !t.empty() && t[0] != '/') {
    req.host.assign(t);
    return true;
  }
  if (t.empty()) return false;
  if (t[0] != '/') {
    size_t scheme = t.find("://");
    // Only the schemes http and https are accepted, compared case-insensitively.
    if (scheme == std::string_view::npos ||
        !(equalFold(t.substr(0, scheme), "http") || equalFold(t.substr(0, scheme), "https"))) {
      return false;
    }
    t.remove_prefix(scheme + 3);
    size_t end = t.find_first_of("/?");
    req.host.assign(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view("/") : t.substr(end);
    if (t[0] == '?') {
      req.raw_query.assign(t.substr(1));
      req.path = "/";
      return true;
    }
  }
  // The query is stored as sent; only the part before '?' is unescaped, and a bad escape there
  // rejects the target.
  size_t q = t.find('?');
  if (q != std::string_view::npos) req.raw_query.assign(t.substr(q + 1));
  return router::UnescapePath(t.substr(0, q), req.path);
}

// The current time as an HTTP date, formatted once per second per thread.
std::string_view httpNow() {
  // Each thread caches its own text, so no lock is needed. The returned view points at that
  // thread's buffer and changes at its first call in a later second.
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    std::tm tm;
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return text;
}

// The reply to a request that cannot be served, after which the
// connection closes.
void writeBadRequest(ConnStream& stream, int code) {
  // Example: 431 gives "HTTP/1.1 431 " plus its status text, with the same text as body. There is
  // no Content-Length, so the client reads to the close.
  std::string text = std::to_string(code) + " " + std::string(router::StatusText(code));
  stream.WriteText("HTTP/1.1 " + text +
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                   text);
}

// The HTTP version of the request line at the start of buffered bytes:
// {major, offset of the minor digit}, or major -1 when there is none.
struct LineVersion {
  // Stays -1 when no usable version is found.
  int major = -1;
  size_t minorAt = 0;
  size_t minorDigits = 0;
};
// Only the last space-separated token of the first complete line counts, and each number has 1 to
// 6 digits, so major cannot overflow. Example: "GET / HTTP/1.2\r\n" gives major 1, minorAt 13 (the
// '2') and minorDigits 1.
LineVersion requestLineVersion(std::string_view bytes) {
  LineVersion v;
  size_t eol = bytes.find("\r\n");
  if (eol == std::string_view::npos) return v;
  std::string_view line = bytes.substr(0, eol);
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return v;
  std::string_view token = line.substr(space + 1);
  if (token.substr(0, 5) != "HTTP/") return v;
  size_t dot = token.find('.', 5);
  if (dot == std::string_view::npos || dot == 5 || dot - 5 > 6 || dot + 1 == token.size() ||
      token.size() - dot - 1 > 6) {
    return v;
  }
  int major = 0;
  for (size_t i = 5; i < dot; i++) {
    if (token[i] < '0' || token[i] > '9') return v;
    major = major * 10 + (token[i] - '0');
  }
  for (size_t i = dot + 1; i < token.size(); i++) {
    if (token[i] < '0' || token[i] > '9') return v;
  }
  v.major = major;
  v.minorAt = space + 1 + dot + 1;
  v.minorDigits = token.size() - dot - 1;
  return v;
}

// True for any error in Beast's HTTP error category, which is reached through bad_version's
// category.
bool isParseError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(bhttp::error::bad_version).category();
}

// Writes the buffered reply w to req; false when the write failed.
bool writeReply(ConnStream& stream, const router::Request& req, router::ResponseWriter& w,
                bool keepAlive) {
  bhttp::response<bhttp::string_body> res;
  const int status = w.status();
  // A 1.0 request gets a 1.0 reply; everything else, including a 1.x request rewritten to 1.1,
  // gets 1.1.
  res.version(req.version == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(status));
  std::string_view reason = router::StatusText(status);
  std::string unknown;
  // A status without a reason text is described by its number, e.g. 599 gives "status code 599".
  if (reason.empty()) {
    unknown = "status code " + std::to_string(status);
    reason = unknown;
  }
  res.reason(beast::string_view(reason.data(), reason.size()));

  bool hasDate = false;
  for (const auto& e : w.header()) {
    // Framing headers from the handler are dropped, since they are derived here. The keys are
    // compared with exact case.
    if (e.key == "Content-Length" || e.key == "Transfer-Encoding" || e.key == "Connection") {
      continue;
    }
    hasDate = hasDate || e.key == "Date";
    res.insert(beast::string_view(e.key.data(), e.key.size()),
               beast::string_view(e.value.data(), e.value.size()));
  }
  if (!hasDate) res.set(bhttp::field::date, httpNow());

  // The body is swapped out of the writer, not copied.
  std::string body;
  w.SwapBody(body);
  // 1xx, 204 and 304 replies carry no body and get no Content-Length.
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    // HEAD replies send no body. They carry a Content-Length only when the handler wrote one.
    if (req.method != "HEAD") {
      res.set(bhttp::field::content_length, std::to_string(body.size()));
      res.body().swap(body);
    } else if (!body.empty()) {
      // HEAD: the length the body would have, without the body.
      res.set(bhttp::field::content_length, std::to_string(body.size()));
    }
  }
  // Beast sets the Connection header to suit the reply's version.
  res.keep_alive(keepAlive);

  beast::error_code ec;
  bhttp::write(stream, res, ec);
  // Keep the body's storage for the connection's next reply.
  if (req.method != "HEAD") res.body().swap(body);
  // The storage returns to w empty, so no stale bytes reach the next reply.
  body.clear();
  w.SwapBody(body);
  return !ec;
}

}  // namespace

// Shared by Server's connection set and the connection's thread. Both sides change state only
// through compare-exchange or, in Shutdown, by forcing kClosed.
struct Server::Tracked {
  explicit Tracked(entry::ConnPtr c) : conn(std::move(c)) {}
  entry::ConnPtr conn;
  std::atomic<int> state{kIdle};
};

errors::Error ErrServerClosed() {
  return errors::Error("http: Server closed", errors::Kind::kClosed);
}

// Refuses to start once Shutdown has begun. It records the listener so Shutdown can close it;
// Accept then fails, and the loop returns ErrServerClosed.
errors::Error Server::Serve(entry::ListenerPtr listener) {
  {
    std::lock_guard lock(mu_);
    if (shuttingDown()) return ErrServerClosed();
    serving_ = true;
    listener_ = listener;
  }

  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted.ok()) {
      if (shuttingDown()) return ErrServerClosed();
      return accepted.error();
    }
    auto tracked = std::make_shared<Tracked>(std::move(*accepted));
    {
      std::lock_guard lock(mu_);
      // Rechecked under the lock, so a connection accepted during Shutdown is closed instead of
      // joining the set Shutdown waits on.
      if (shuttingDown()) {
        tracked->conn->Close();
        continue;
      }
      conns_.insert(tracked);
    }
    try {
      // The thread holds a shared_ptr to the Server, keeping it alive until the thread ends.
      // forget runs however serveConn returned, so the connection always leaves the set.
      std::thread([self = shared_from_this(), tracked] {
        self->serveConn(*tracked);
        self->forget(tracked);
      }).detach();
    } catch (const std::system_error& e) {
      // Without a thread the connection is dropped at once, so Shutdown's wait can still drain.
      log::Warnf("http: cannot start a connection thread: %s", std::string(e.what()));
      tracked->conn->Close();
      forget(tracked);
    }
  }
}

// Closes the connection before removing it. Removing the last one wakes Shutdown's wait.
void Server::forget(const std::shared_ptr<Tracked>& tracked) {
  tracked->conn->Close();
  std::lock_guard lock(mu_);
  conns_.erase(tracked);
  if (conns_.empty()) drained_.notify_all();
}

// Only still-idle connections are closed. Active ones finish their request and then see
// shuttingDown before reading another.
void Server::closeIdle() {
  std::lock_guard lock(mu_);
  for (const auto& t : conns_) {
    int idle = kIdle;
    if (t->state.compare_exchange_strong(idle, kClosed)) t->conn->Close();
  }
}

// Sets shuttingDown_ first, so Serve and the connection loops stop taking work. If Serve never
// ran, there is nothing to wait for.
errors::Error Server::Shutdown() {
  entry::ListenerPtr listener;
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
    if (!serving_) return errors::Error();
    listener = listener_;
  }
  if (listener) listener->Close();
  closeIdle();

  // Wake the wait below when the context ends.
  sync::Registration wake = ctx_.AfterFunc([this] {
    std::lock_guard lock(mu_);
    drained_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The predicate is rechecked on every notification from forget or from the context's callback.
  drained_.wait(lock, [&] { return conns_.empty() || ctx_.Done(); });
  if (conns_.empty()) return errors::Error();
  // The context ended first: close what is left, which ends those
  // connections' threads once their handlers return.
  for (const auto& t : conns_) {
    // Forced to kClosed, so a loop whose handler returns stops instead of reading again.
    t->state = kClosed;
    t->conn->Close();
  }
  return ctx_.Err();
}

void Server::serveConn(Tracked& tracked) {
  entry::Conn& conn = *tracked.conn;
  ConnStream stream(conn, tracked.state);
  beast::flat_buffer buffer;
  router::Request req;
  router::ResponseWriter w;
  const std::string remote = conn.RemoteAddr();

  for (;;) {
    // Between requests the connection is idle, unless the next request's
    // bytes are already buffered (pipelining).
    if (buffer.size() == 0) {
      // Only kActive becomes kIdle; a kClosed connection stays closed.
      int active = kActive;
      tracked.state.compare_exchange_strong(active, kIdle);
      if (shuttingDown()) return;
    } else {
      int idle = kIdle;
      tracked.state.compare_exchange_strong(idle, kActive);
    }
    // Checked after the transitions, so a connection closed by closeIdle or Shutdown ends here.
    if (tracked.state.load() == kClosed) return;

    // The request and writer are reused across the connection's requests, keeping their storage.
    req.Clear();
    w.Clear();
    std::optional<RequestParser> parser;
    // A parser handles one message; emplace rebuilds it for each request and again after a version
    // rewrite.
    auto startParser = [&] {
      parser.emplace(req);
      parser->header_limit(kMaxHeaderBytes);
      parser->body_limit(kMaxBodyBytes);
    };
    startParser();

    beast::error_code ec;
    bhttp::read_header(stream, buffer, *parser, ec);
    if (ec == bhttp::error::bad_version) {
      // The parser knows HTTP/1.0 and 1.1 only. Other 1.x versions are
      // served as 1.1; other major versions are not supported.
      char* bytes = static_cast<char*>(buffer.data().data());
      LineVersion v = requestLineVersion(std::string_view(bytes, buffer.size()));
      if (v.major >= 0 && v.major != 1) {
        writeBadRequest(stream, 505);
        return;
      }
      if (v.major == 1 && v.minorDigits == 1) {
        // Rewrites e.g. "HTTP/1.2" to "HTTP/1.1" in the buffered bytes, so the second read_header
        // reparses the same line. Only one-digit minors are rewritten, so "HTTP/1.10" stays an
        // error. req is cleared because the first attempt may have filled it.
        bytes[v.minorAt] = '1';
        req.Clear();
        startParser();
        ec = {};
        bhttp::read_header(stream, buffer, *parser, ec);
      }
    }
    if (ec) {
      // A stream that ended or a message cut short closes silently, as do read failures. Other
      // parse errors get a 400.
      if (ec == bhttp::error::header_limit) {
        writeBadRequest(stream, 431);
      } else if (isParseError(ec) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        writeBadRequest(stream, 400);
      }
      return;
    }
    // HTTP/1.1 requests must carry Host; CONNECT is exempt.
    if (req.version >= 11 && !req.header.Has("Host") && req.method != "CONNECT") {
      writeBadRequest(stream, 400);
      return;
    }
    if (!parseTarget(req)) {
      writeBadRequest(stream, 400);
      return;
    }
    req.remote_addr = remote;

    std::string_view expect = req.header.Get("Expect");
    if (!expect.empty()) {
      if (!equalFold(expect, "100-continue")) {
        w.header().Set("Connection", "close");
        w.WriteHeader(417);
        writeReply(stream, req, w, false);
        return;
      }
      // 100 Continue is sent only to 1.1 clients whose body is still unread. A failed write ends
      // the connection.
      if (req.version >= 11 && !parser->is_done() &&
          !stream.WriteText("HTTP/1.1 100 Continue\r\n\r\n")) {
        return;
      }
    }
    if (!parser->is_done()) {
      bhttp::read(stream, buffer, *parser, ec);
      if (ec) {
        // An oversized body gets 413, and a malformed one 400. A body cut short closes without a
        // reply.
        if (ec == bhttp::error::body_limit) {
          writeBadRequest(stream, 413);
        } else if (isParseError(ec) && ec != bhttp::error::partial_message) {
          writeBadRequest(stream, 400);
        }
        return;
      }
    }

    try {
      ServeHTTP(w, req);
    } catch (const std::exception& e) {
      // A handler failed by raising: end the request and the connection.
      log::Warnf("http: panic serving %s: %s", remote, std::string(e.what()));
      return;
    } catch (...) {
      log::Warnf("http: panic serving %s: unknown exception", remote);
      return;
    }

    // The connection is kept only if the client allows it, no shutdown has begun and the handler
    // did not set Connection: close.
    const bool keepAlive = parser->keep_alive() && !shuttingDown() &&
                           !equalFold(w.header().Get("Connection"), "close");
    // Ends the connection when the reply could not be written or keep-alive was not granted.
    if (!writeReply(stream, req, w, keepAlive) || !keepAlive) return;
  }
}

}  // namespace morra::http
