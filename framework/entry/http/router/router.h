// The path router: one route tree per HTTP method, with redirects for a
// missing or extra trailing slash and for paths that differ from a route in
// letter case or redundant elements, automatic OPTIONS answers, 405 replies
// listing the allowed methods, and a not-found handler.
//
// Thread safety: ServeHTTP may run on many threads at once, and routes may
// be registered (Replace, addRoute) while requests are dispatched: a
// reader/writer lock keeps an insertion apart from the lookups, and a handle
// runs after the lock is released. The public flags and handlers below must
// be set before serving begins.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/entry/http/router/message.h"
#include "framework/entry/http/router/path.h"
#include "framework/entry/http/router/tree.h"

namespace morra::router {

class Router {
 public:
  // Add the route's pattern to the parameters under "$matchedRoutePath".
  bool SaveMatchedRoutePath = false;
  // Redirect when the path matches a route with a trailing slash added or
  // removed.
  bool RedirectTrailingSlash = true;
  // Redirect when the cleaned, case-insensitively matched path has a route.
  bool RedirectFixedPath = true;
  // Answer a request whose path has routes only for other methods with 405.
  bool HandleMethodNotAllowed = true;
  // Answer OPTIONS requests automatically.
  bool HandleOPTIONS = true;
  // Called for an automatically answered OPTIONS request, when set.
  Handler GlobalOPTIONS;
  // Called when nothing matches; a plain "404 page not found" when unset.
  Handler NotFound;
  // Called for a wrong method; a plain 405 "Method Not Allowed" when unset.
  Handler MethodNotAllowed;
  // Called with an exception that escapes a handle; unset: it propagates.
  std::function<void(ResponseWriter&, Request&, std::exception_ptr)> PanicHandler;

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a route, replacing the handle of an identical existing route.
  // Throws RouteError with the problem's text for a malformed or
  // conflicting route.
  void Replace(std::string_view method, std::string_view path, Handle handle);
  // The registration core; with replace clear, registering a path that
  // already has a handle fails.
  void addRoute(std::string_view method, std::string_view path, bool replace, Handle handle);

  // Dispatches one request by r.method and the decoded r.path.
  void ServeHTTP(ResponseWriter& w, Request& r);

  // The largest number of parameters a route can produce (the capacity of
  // every pooled list).
  uint16_t maxParams() const;

  // The comma-separated list of methods allowed for path (see ServeHTTP);
  // "" when none.
  std::string allowed(std::string_view path, std::string_view reqMethod) const;

 private:
  struct Tree {
    std::string method;
    node root;
  };

  const node* treeFor(std::string_view method) const;
  std::string allowedLocked(std::string_view path, std::string_view reqMethod) const;
  Params* getParams();
  void putParams(Params* ps);
  Handle saveMatchedRoutePath(std::string path, Handle handle);
  void dispatch(ResponseWriter& w, Request& r);

  // Guards trees_, maxParams_ and globalAllowed_: shared for dispatch,
  // exclusive for registration.
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Tree>> trees_;
  uint16_t maxParams_ = 0;
  std::string globalAllowed_;

  // Reusable parameter lists (a plain mutex around a free list).
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Params>> pool_;
};

// A router with RedirectTrailingSlash, RedirectFixedPath,
// HandleMethodNotAllowed and HandleOPTIONS on and nothing else set.
std::unique_ptr<Router> New();

}  // namespace morra::router
