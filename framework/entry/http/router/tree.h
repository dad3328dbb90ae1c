// The route tree of one HTTP method: a compressed prefix tree whose edges
// carry runs of path bytes, with named parameters (":name", one segment) and
// a final catch-all parameter ("*name", the rest of the path).
//
// Lookups only read the tree and may run on many threads at once; an
// insertion must not overlap with lookups (the router guards this).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/entry/http/router/message.h"

namespace morra::router {

// One path parameter. Key points into the route tree (parameter names are
// never changed once inserted) and Value into the request's path: both stay
// valid only while the handle that receives them runs.
struct Param {
  std::string_view Key;
  std::string_view Value;
};

// The parameters of a matched route, in the order they occur in the path.
class Params : public std::vector<Param> {
 public:
  // The value of the first parameter called name; "" when there is none.
  std::string_view ByName(std::string_view name) const;
  // The route pattern saved under "$matchedRoutePath"; "" when not saved.
  std::string_view MatchedRoutePath() const;
};

// The key under which the matched route's pattern is saved.
inline constexpr std::string_view kMatchedRoutePathParam = "$matchedRoutePath";

// Serves a matched request. params is null when the route has no parameters.
using Handle = std::function<void(ResponseWriter&, Request&, Params* params)>;
// Handles are shared so that a lookup can keep one after the router's lock
// is released, even if the route is replaced meanwhile.
using HandlePtr = std::shared_ptr<const Handle>;

// Raised for a malformed or conflicting route: a programming error in the
// route table. Its what() is the message text.
class RouteError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

enum class nodeType : uint8_t {
  kStatic = 0,    // ordinary edge
  kRoot = 1,      // the root of a method's tree, once the tree holds a route
  kParam = 2,     // a named-parameter node
  kCatchAll = 3,  // a catch-all node
};

// Gives the parameter list a lookup appends to (taken on the first
// parameter found).
using ParamsSource = std::function<Params*()>;

class node {
 public:
  struct Lookup {
    const HandlePtr* handle = nullptr;  // null when nothing matched
    Params* params = nullptr;           // the list taken from the source, if any
    bool tsr = false;                   // a trailing-slash redirect would match
  };

  // Inserts a route. Throws RouteError with the conflict's message; with
  // replace clear, inserting a path that already has a handle fails.
  void addRoute(std::string_view path, HandlePtr handle, bool replace = false);

  // Looks path up. Parameters are collected only when source is given.
  Lookup getValue(std::string_view path, const ParamsSource* source) const;

  // Finds a route for a path differing from path only in letter case
  // (Unicode simple case folding), optionally with a trailing slash added or
  // removed. Returns the route's spelling of the path and whether one exists.
  std::pair<std::string, bool> findCaseInsensitivePath(std::string_view path,
                                                       bool fixTrailingSlash) const;

  // Read access for tests and diagnostics.
  const std::string& path() const { return path_; }
  const std::string& indices() const { return indices_; }
  bool wildChild() const { return wildChild_; }
  nodeType nType() const { return nType_; }
  uint32_t priority() const { return priority_; }
  const std::vector<std::unique_ptr<node>>& children() const { return children_; }
  const HandlePtr& handle() const { return handle_; }

 private:
  class CiBuffer;

  void insertChild(std::string_view path, std::string_view fullPath, HandlePtr handle);
  size_t incrementChildPrio(size_t pos);
  bool findCaseInsensitivePathRec(std::string_view path, CiBuffer& ciPath,
                                  std::array<unsigned char, 4> rb, bool fixTrailingSlash) const;

  std::string path_;
  std::string indices_;
  bool wildChild_ = false;
  nodeType nType_ = nodeType::kStatic;
  uint32_t priority_ = 0;
  std::vector<std::unique_ptr<node>> children_;
  HandlePtr handle_;
};

// The number of ":" and "*" bytes in path.
size_t countParams(std::string_view path);

}  // namespace morra::router
