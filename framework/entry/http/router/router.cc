/*
 * Registers handles in one tree per HTTP method and dispatches requests to them. When no handle
 * matches, it answers with a trailing-slash or case-corrected redirect, an OPTIONS or 405 reply,
 * or a not-found reply. Route registration takes mu_ exclusively, while dispatch holds it shared
 * only while deciding and runs the chosen action after releasing it. Parameter lists are pooled
 * under the separate poolMu_ and sized from maxParams_, the largest parameter count of any
 * registered path.
 */
#include "framework/entry/http/router/router.h"

#include <algorithm>

namespace morra::router {

std::unique_ptr<Router> New() { return std::make_unique<Router>(); }

void Router::Replace(std::string_view method, std::string_view path, Handle handle) {
  addRoute(method, path, true, std::move(handle));
}

void Router::addRoute(std::string_view method, std::string_view path, bool replace, Handle handle) {
  if (method.empty()) throw RouteError("method must not be empty");
  if (path.empty() || path[0] != '/') {
    throw RouteError("path must begin with '/' in path '" + std::string(path) + "'");
  }
  if (!handle) throw RouteError("handle must not be nil");

  size_t varsCount = 0;
  // The wrapped handle pushes one extra parameter, so that parameter counts toward maxParams_.
  if (SaveMatchedRoutePath) {
    varsCount++;
    handle = saveMatchedRoutePath(std::string(path), std::move(handle));
  }

  std::unique_lock lock(mu_);
  node* root = nullptr;
  for (auto& tree : trees_) {
    if (tree->method == method) root = &tree->root;
  }
  if (root == nullptr) {
    auto tree = std::make_unique<Tree>();
    tree->method.assign(method);
    root = &tree->root;
    trees_.push_back(std::move(tree));
    // The cached answer for "*" is recomputed only when a new method tree appears, since adding
    // routes to an existing tree does not change the method list.
    globalAllowed_ = allowedLocked("*", "");
  }
  root->addRoute(path, std::make_shared<const Handle>(std::move(handle)), replace);

  size_t count = countParams(path) + varsCount;
  if (count > maxParams_) maxParams_ = static_cast<uint16_t>(std::min<size_t>(count, UINT16_MAX));
}

uint16_t Router::maxParams() const {
  std::shared_lock lock(mu_);
  return maxParams_;
}

const node* Router::treeFor(std::string_view method) const {
  for (const auto& tree : trees_) {
    if (tree->method == method) return &tree->root;
  }
  return nullptr;
}

Params* Router::getParams() {
  std::unique_ptr<Params> ps;
  {
    std::lock_guard lock(poolMu_);
    if (!pool_.empty()) {
      ps = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (!ps) ps = std::make_unique<Params>();
  // A pooled list may still hold entries from an earlier request, so it is emptied before reuse.
  ps->clear();
  // maxParams_ is read under the caller's shared lock.
  if (ps->capacity() < maxParams_) ps->reserve(maxParams_);
  return ps.release();
}

void Router::putParams(Params* ps) {
  if (ps == nullptr) return;
  std::unique_ptr<Params> owned(ps);
  std::lock_guard lock(poolMu_);
  pool_.push_back(std::move(owned));
}

Handle Router::saveMatchedRoutePath(std::string path, Handle handle) {
  return [this, path = std::move(path), handle = std::move(handle)](ResponseWriter& w, Request& r,
                                                                    Params* ps) {
    // Without a parameter list from the lookup, the wrapper borrows one from the pool; the Return
    // guard gives it back even when handle throws.
    if (ps == nullptr) {
      Params* own = nullptr;
      {
        std::shared_lock lock(mu_);
        own = getParams();
      }
      own->push_back(Param{kMatchedRoutePathParam, path});
      struct Return {
        Router* router;
        Params* ps;
        ~Return() { router->putParams(ps); }
      } giveBack{this, own};
      handle(w, r, own);
    } else {
      ps->push_back(Param{kMatchedRoutePathParam, path});
      handle(w, r, ps);
    }
  };
}

std::string Router::allowed(std::string_view path, std::string_view reqMethod) const {
  std::shared_lock lock(mu_);
  return allowedLocked(path, reqMethod);
}

std::string Router::allowedLocked(std::string_view path, std::string_view reqMethod) const {
  std::vector<std::string_view> methods;
  methods.reserve(9);

  if (path == "*") {
    // A non-empty method returns the list cached by addRoute; an empty one recomputes it from the
    // trees.
    if (!reqMethod.empty()) return globalAllowed_;
    for (const auto& tree : trees_) {
      if (tree->method == "OPTIONS") continue;
      methods.push_back(tree->method);
    }
  } else {
    for (const auto& tree : trees_) {
      // The request's own method and OPTIONS are skipped here; OPTIONS is appended once below
      // whenever any other method is found.
      if (tree->method == reqMethod || tree->method == "OPTIONS") continue;
      if (tree->root.getValue(path, nullptr).handle != nullptr) methods.push_back(tree->method);
    }
  }

  // An empty string tells dispatch that no method serves the path, so no OPTIONS or 405 reply is
  // made.
  if (methods.empty()) return {};
  methods.push_back("OPTIONS");
  // Stable insertion sort in byte order.
  for (size_t i = 1; i < methods.size(); i++) {
    for (size_t j = i; j > 0 && methods[j] < methods[j - 1]; j--) {
      std::swap(methods[j], methods[j - 1]);
    }
  }
  std::string out;
  for (size_t i = 0; i < methods.size(); i++) {
    if (i > 0) out += ", ";
    out += methods[i];
  }
  return out;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  if (!PanicHandler) {
    dispatch(w, r);
    return;
  }
  try {
    dispatch(w, r);
  } catch (...) {
    // Catches every exception from dispatch, including ones thrown by handles, and passes it to
    // PanicHandler with the same writer and request.
    PanicHandler(w, r, std::current_exception());
  }
}

void Router::dispatch(ResponseWriter& w, Request& r) {
  enum class Action { kNone, kHandle, kRedirect, kOptions, kNotAllowed };
  Action action = Action::kNone;
  HandlePtr handle;
  Params* ps = nullptr;
  std::string text;  // the redirect's URL or the "Allow" list
  int code = 0;
  const std::string_view path = r.path;
  const std::string_view method = r.method;

  {
    // The lock covers only the decision; the handle, redirect and replies run after it is
    // released, so none of them runs while mu_ is held.
    std::shared_lock lock(mu_);
    if (const node* root = treeFor(method)) {
      const ParamsSource source = [this] { return getParams(); };
      node::Lookup found = root->getValue(path, &source);
      if (found.handle != nullptr) {
        action = Action::kHandle;
        handle = *found.handle;
        ps = found.params;
      } else {
        // No handle matched, so any list the lookup took from the pool goes straight back.
        putParams(found.params);
        if (method != "CONNECT" && path != "/") {
          // GET redirects with 301; other methods get 308, which keeps the method and body.
          code = method == "GET" ? 301 : 308;
          if (found.tsr && RedirectTrailingSlash) {
            std::string fixed(path);
            if (fixed.size() > 1 && fixed.back() == '/') {
              fixed.pop_back();
            } else {
              fixed.push_back('/');
            }
            text = r.URLWithPath(fixed);
            action = Action::kRedirect;
          } else if (RedirectFixedPath) {
            char stack[128];
            std::string heap;
            auto [fixed, ok] = root->findCaseInsensitivePath(
                internal::CleanPathView(path, stack, heap), RedirectTrailingSlash);
            if (ok) {
              text = r.URLWithPath(fixed);
              action = Action::kRedirect;
            }
          }
        }
      }
    }

    if (action == Action::kNone) {
      if (method == "OPTIONS" && HandleOPTIONS) {
        text = allowedLocked(path, "OPTIONS");
        if (!text.empty()) action = Action::kOptions;
      } else if (HandleMethodNotAllowed) {
        text = allowedLocked(path, method);
        if (!text.empty()) action = Action::kNotAllowed;
      }
    }
  }

  switch (action) {
    case Action::kHandle: {
      struct Return {
        Router* router;
        Params* ps;
        // Returns the list to the pool when the case ends, even if the handle throws.
        ~Return() { router->putParams(ps); }
      } giveBack{this, ps};
      (*handle)(w, r, ps);
      return;
    }
    case Action::kRedirect:
      Redirect(w, r, text, code);
      return;
    case Action::kOptions:
      w.header().Set("Allow", text);
      if (GlobalOPTIONS) GlobalOPTIONS(w, r);
      return;
    case Action::kNotAllowed:
      w.header().Set("Allow", text);
      if (MethodNotAllowed) {
        MethodNotAllowed(w, r);
      } else {
        Error(w, StatusText(405), 405);
      }
      return;
    case Action::kNone:
      break;
  }
  if (NotFound) {
    NotFound(w, r);
  } else {
    router::NotFound(w, r);
  }
}

}  // namespace morra::router
