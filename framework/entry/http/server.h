// The HTTP channel's server: HTTP/1.1 on connections from a listener, one
// thread per connection, dispatching through a path router to route
// handlers with a pooled request Context. It answers cross-origin pre-flight
// requests itself, adds cross-origin headers to every routed reply, and
// answers unmatched paths and wrong methods with JSON replies.
//
// Thread safety: Handle may be called while Serve runs (routes registered
// after serving began are seen by later requests). Use, HandleAny and
// EnableDocumentRoot must be called before Serve. Shutdown may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/entry/conn.h"
#include "framework/entry/http/context.h"
#include "framework/entry/http/router/router.h"
#include "framework/entry/http/types.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::http {

// Opens files by slash-separated path below some root.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole content of the file at path ("/css/site.css"); a failure when
  // it does not exist or is not a regular file.
  virtual errors::Result<std::string> ReadFile(std::string_view path) = 0;
};

// A FileSystem over a host directory. Paths are cleaned before use, so
// ".." never leaves root.
std::shared_ptr<FileSystem> Dir(std::string root);

// The failure Serve returns once Shutdown was called ("http: Server closed").
errors::Error ErrServerClosed();

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use New.
  explicit Server(const sync::Context& ctx);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Registers handler for method and path with route middleware (run in
  // list order, before the server-wide ones). An empty method means
  // "POST"; an empty path "/", and "/" is put in front of a relative path.
  // Registering the same method and path again replaces the handler.
  // Throws router::RouteError for a malformed or conflicting route.
  void Handle(std::string method, std::string path, HandleFunc handler,
              std::vector<Middleware> middleware = {});
  template <class... M>
  void Handle(std::string method, std::string path, HandleFunc handler, Middleware first,
              M... rest) {
    Handle(std::move(method), std::move(path), std::move(handler),
           std::vector<Middleware>{std::move(first), Middleware(std::move(rest))...});
  }

  // Adds a server-wide middleware (before serving).
  void Use(Middleware middleware);
  // Requests whose path begins with prefix go to handler before anything
  // else, without cross-origin headers (before serving).
  void HandleAny(std::string prefix, Handler handler);
  // Serves GET requests from fs when the path opens there (before serving).
  void EnableDocumentRoot(std::shared_ptr<FileSystem> fs);

  // Serves HTTP on listener until the listener fails or Shutdown is called;
  // returns the listener's failure or ErrServerClosed().
  errors::Error Serve(entry::ListenerPtr listener);
  // Graceful stop: stops accepting, closes idle connections and waits for
  // running requests until the server's context ends, then closes what is
  // left and returns the context's failure. None when Serve never ran.
  errors::Error Shutdown();

  // The server's dispatch for one request.
  void ServeHTTP(ResponseWriter& w, Request& r);

  router::Router& Router() { return *router_; }

 private:
  struct Tracked;

  void handleOption(ResponseWriter& w, Request& r);
  void handleRequest(ResponseWriter& w, Request& r);
  bool serveDocument(ResponseWriter& w, Request& r);
  router::Handle wrapHandle(HandleFunc handler, std::vector<Middleware> middleware);

  // Connection bookkeeping (serve.cc).
  void serveConn(Tracked& tracked);
  void forget(const std::shared_ptr<Tracked>& tracked);
  void closeIdle();
  bool shuttingDown() const { return shuttingDown_.load(); }

  sync::Context ctx_;
  std::unique_ptr<router::Router> router_;
  std::vector<Middleware> middleware_;
  std::chrono::system_clock::time_point uptime_;
  bool enableDocumentRoot_ = false;
  std::shared_ptr<FileSystem> fileSystem_;
  std::vector<std::pair<std::string, Handler>> anyRequests_;

  // Serving state: the listener, the open connections and the shutdown
  // flag. A plain mutex and condition variable: Shutdown waits for the
  // connection set to empty or the context to end.
  std::mutex mu_;
  std::condition_variable drained_;
  bool serving_ = false;
  entry::ListenerPtr listener_;
  std::unordered_set<std::shared_ptr<Tracked>> conns_;
  std::atomic<bool> shuttingDown_{false};
};

// Creates a server bound to ctx (which bounds Shutdown): a router with
// trailing-slash and fixed-path redirects, 405 replies and automatic OPTIONS
// answers, no server-wide middleware, no prefix table, no document root.
std::shared_ptr<Server> New(const sync::Context& ctx);

// Adapts a plain handler: the result calls it with the context's response
// writer and request and reports no failure.
HandleFunc Wrap(Handler plain);

// The JSON replies for unmatched paths (404, "requested URL %s was not found
// on this server") and wrong methods (405, "%s URL %s was not allow on this
// server"); the status is written first and no Content-Type is set.
void NotFound(ResponseWriter& w, Request& r);
void NotAllowed(ResponseWriter& w, Request& r);

// Serves content under name: Content-Type from the name's extension (or
// the content), Last-Modified from modified, If-Modified-Since and single
// byte ranges honoured.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modified, std::string content);

}  // namespace morra::http
