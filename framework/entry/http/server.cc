/*
 * Wraps route handlers so each request runs through a pooled Context and a middleware chain, and
 * dispatches every request in a fixed order. A request goes first to the prefix table, then to the
 * document root for GET, then to the built-in pre-flight answer for OPTIONS, and otherwise to the
 * router with cross-origin headers added. The contexts come from one process-wide pool shared by
 * every Server. The router's 404 and 405 handlers are replaced with JSON replies at construction.
 */
#include "framework/entry/http/server.h"

#include <mutex>

#include "framework/entry/http/router/path.h"
#include "framework/util/value/json.h"

namespace morra::http {
namespace {

// The process-wide pool of request contexts (a plain mutex around a free
// list; contexts are reset, never freed).
class ContextPool {
 public:
  // Hands out the most recently returned context, or allocates a new one outside the lock when the
  // free list is empty.
  std::unique_ptr<Context> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    return std::make_unique<Context>();
  }
  // The free list has no cap, so it grows to the peak number of requests that ran at once.
  void Put(std::unique_ptr<Context> c) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Context>> free_;
};

ContextPool& contextPool() {
  // Never deleted, so a connection thread still returning a context during process exit does not
  // touch a destroyed pool.
  static ContextPool* pool = new ContextPool();  // lives until the process ends
  return *pool;
}

// Writes a JSON reply record (never indented) after the status.
void writePayload(ResponseWriter& w, int status, std::string reason) {
  w.WriteHeader(status);
  std::string body;
  // The empty value and the false flag give a record with only the code and the reason.
  AppendPayload(body, status, reason, value::Value(), false);
  w.Write(body);
}

}  // namespace

Server::Server(const sync::Context& ctx)
    : ctx_(ctx), router_(router::New()), uptime_(std::chrono::system_clock::now()) {
  middleware_.reserve(10);
  // The JSON replies in place of the router's plain ones (set before any
  // request can arrive, since the router's handlers are not guarded).
  router_->NotFound = NotFound;
  router_->MethodNotAllowed = NotAllowed;
}

Server::~Server() = default;

std::shared_ptr<Server> New(const sync::Context& ctx) { return std::make_shared<Server>(ctx); }

void Server::Handle(std::string method, std::string path, HandleFunc handler,
                    std::vector<Middleware> middleware) {
  // An empty path becomes "/", and "users" becomes "/users".
  if (method.empty()) method = "POST";
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  router_->Replace(method, path, wrapHandle(std::move(handler), std::move(middleware)));
}

void Server::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Server::HandleAny(std::string prefix, Handler handler) {
  anyRequests_.emplace_back(std::move(prefix), std::move(handler));
}

void Server::EnableDocumentRoot(std::shared_ptr<FileSystem> fs) {
  fileSystem_ = std::move(fs);
  // Passing nullptr turns the document root off again.
  enableDocumentRoot_ = fileSystem_ != nullptr;
}

router::Handle Server::wrapHandle(HandleFunc handler, std::vector<Middleware> middleware) {
  return [this, handler = std::move(handler), middleware = std::move(middleware)](
             ResponseWriter& w, Request& r, router::Params* ps) {
    // The context is reused, so every field set by an earlier request must be reset or cleared
    // below.
    std::unique_ptr<Context> c = contextPool().Get();
    // Back to the pool on every way out, also when the handler throws.
    struct Release {
      std::unique_ptr<Context>& c;
      ~Release() {
        // Dropping these pointers keeps a pooled context from pointing into a finished request.
        // The destructor also runs during stack unwinding when the handler throws.
        c->req_ = nullptr;
        c->res_ = nullptr;
        c->user_ = nullptr;
        contextPool().Put(std::move(c));
      }
    } release{c};

    // Cleared first, so parameters from the context's previous request never leak into this one.
    c->params_.clear();
    if (ps != nullptr) {
      for (const auto& p : *ps)
        c->params_.insert_or_assign(std::string(p.Key), std::string(p.Value));
    }
    c->reset(w, r);
    c->ctx_ = ctx_;

    errors::Error err;
    if (middleware.empty() && middleware_.empty()) {
      err = handler(*c);
    } else {
      // Both loops wrap from the back, so the outermost layer is the first route middleware. The
      // order is route middlewares in list order, then server-wide ones, then the handler.
      HandleFunc chain = handler;
      for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) chain = (*it)(chain);
      for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) chain = (*it)(chain);
      err = chain(*c);
    }
    if (err) {
      // Only sets the status. A reply the handler already wrote is not replaced.
      c->Status(503);
    }
  };
}

HandleFunc Wrap(Handler plain) {
  return [plain = std::move(plain)](Context& c) {
    plain(c.Response(), c.Request());
    return errors::Error();
  };
}

void NotFound(ResponseWriter& w, Request& r) {
  writePayload(w, 404, "requested URL " + r.path + " was not found on this server");
}

void NotAllowed(ResponseWriter& w, Request& r) {
  writePayload(w, 405, r.method + " URL " + r.path + " was not allow on this server");
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) {
  // Entries are checked in registration order and the first matching prefix wins. An empty prefix
  // matches every path.
  for (const auto& [prefix, handler] : anyRequests_) {
    if (r.path.compare(0, prefix.size(), prefix) == 0) {
      handler(w, r);
      return;
    }
  }
  // When the file cannot be read, the request falls through to normal routing.
  if (enableDocumentRoot_ && r.method == "GET" && serveDocument(w, r)) return;
  if (r.method == "OPTIONS") {
    handleOption(w, r);
    return;
  }
  handleRequest(w, r);
}

bool Server::serveDocument(ResponseWriter& w, Request& r) {
  // A lexical clean without the trailing slash.
  std::string name = router::CleanPath(r.path);
  // "/docs/" becomes "/docs", and "/" is kept.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  auto content = fileSystem_->ReadFile(name);
  if (!content.ok()) return false;
  std::string_view base = name;
  // "/css/site.css" gives "site.css". With no slash, rfind's npos plus one is 0, so the whole name
  // is kept.
  base.remove_prefix(base.rfind('/') + 1);
  // The server's start time serves as Last-Modified for every file.
  ServeContent(w, r, base, uptime_, std::move(*content));
  return true;
}

// Pre-flight requests for any path are answered here with 204, so the router's own OPTIONS answer
// and its Allow header are never produced.
void Server::handleOption(ResponseWriter& w, Request& r) {
  router::Header& h = w.header();
  h.Add("Vary", "Origin");
  h.Add("Vary", "Access-Control-Request-Method");
  h.Add("Vary", "Access-Control-Request-Headers");
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
  std::string_view requested = r.header.Get("Access-Control-Request-Headers");
  // The requested headers are echoed back only when the client named some.
  if (!requested.empty()) h.Set("Access-Control-Allow-Headers", requested);
  w.WriteHeader(204);
}

void Server::handleRequest(ResponseWriter& w, Request& r) {
  router::Header& h = w.header();
  h.Add("Vary", "Origin");
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Credentials", "true");
  std::string_view requested = r.header.Get("Access-Control-Request-Headers");
  if (!requested.empty()) h.Set("Access-Control-Allow-Headers", requested);
  // Headers set above stay on router-written replies too, including 404, 405 and redirects.
  router_->ServeHTTP(w, r);
}

}  // namespace morra::http
