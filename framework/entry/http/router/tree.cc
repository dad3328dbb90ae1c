#include "framework/entry/http/router/tree.h"

#include <algorithm>
#include <cstring>

#include "framework/entry/http/router/casefold.h"

namespace morra::router {
namespace {

// Counts equal leading bytes; for example "/users" and "/user/x" give 5.
size_t longestCommonPrefix(std::string_view a, std::string_view b) {
  size_t max = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < max && a[i] == b[i]) i++;
  return i;
}

// text includes the leading ':' or '*'; a start of -1 means the path has no wildcard.
struct Wildcard {
  std::string_view text;
  ptrdiff_t start = -1;
  bool valid = false;
};

// The first wildcard in path: from ":" or "*" up to the next "/" or the
// end. It is invalid when it holds a second ":" or "*".
Wildcard findWildcard(std::string_view path) {
  // For example, "/a/:id/b" gives text ":id" at start 3, valid; ":a:b/x" gives ":a:b", invalid.
  for (size_t start = 0; start < path.size(); start++) {
    char c = path[start];
    if (c != ':' && c != '*') continue;
    bool valid = true;
    for (size_t end = start + 1; end < path.size(); end++) {
      switch (path[end]) {
        case '/':
          return {path.substr(start, end - start), static_cast<ptrdiff_t>(start), valid};
        case ':':
        case '*':
          valid = false;
          break;
        default:
          break;
      }
    }
    return {path.substr(start), static_cast<ptrdiff_t>(start), valid};
  }
  return {};
}

using RuneBytes = std::array<unsigned char, 4>;

// Drops the first n bytes of a character's encoding and fills with zeros: {a,b,c,d} shifted by 1
// gives {b,c,d,0}, and any n of 4 or more gives all zeros. This tracks which bytes of a multi-byte
// character are still to be matched in lower nodes.
RuneBytes shiftNRuneBytes(RuneBytes rb, size_t n) {
  switch (n) {
    case 0:
      return rb;
    case 1:
      return {rb[1], rb[2], rb[3], 0};
    case 2:
      return {rb[2], rb[3], 0, 0};
    case 3:
      return {rb[3], 0, 0, 0};
    default:
      return {0, 0, 0, 0};
  }
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// The position of c in a node's indices (a few bytes: a plain scan beats a
// call of memchr), or npos.
inline size_t indexOf(const std::string& indices, char c) {
  const char* p = indices.data();
  for (size_t i = 0, n = indices.size(); i < n; i++) {
    if (p[i] == c) return i;
  }
  return std::string::npos;
}

}  // namespace

// The first matching key wins, and an absent name gives an empty view, which cannot be told apart
// from an empty value.
std::string_view Params::ByName(std::string_view name) const {
  for (const Param& p : *this) {
    if (p.Key == name) return p.Value;
  }
  return {};
}

std::string_view Params::MatchedRoutePath() const { return ByName(kMatchedRoutePathParam); }

size_t countParams(std::string_view path) {
  return static_cast<size_t>(
      std::count_if(path.begin(), path.end(), [](char c) { return c == ':' || c == '*'; }));
}

// Moves the bumped child toward the front past siblings of lower priority, then rebuilds indices_
// so each byte still names the child at its position. For example, indices "abc" with priorities
// 3,1,1: bumping position 2 to 2 passes position 1 and stops before position 0, giving "acb" and
// returning 1, which callers must use instead of pos.
size_t node::incrementChildPrio(size_t pos) {
  auto& cs = children_;
  uint32_t prio = ++cs[pos]->priority_;
  size_t newPos = pos;
  for (; newPos > 0 && cs[newPos - 1]->priority_ < prio; newPos--) {
    std::swap(cs[newPos - 1], cs[newPos]);
  }
  if (newPos != pos) {
    indices_ = indices_.substr(0, newPos) + indices_.substr(pos, 1) +
               indices_.substr(newPos, pos - newPos) + indices_.substr(pos + 1);
  }
  return newPos;
}

void node::addRoute(std::string_view path, HandlePtr handle, bool replace) {
  // The full path is kept for error messages, because path is narrowed as the walk descends.
  const std::string fullPath(path);
  node* n = this;
  n->priority_++;

  // An empty tree takes the whole path through insertChild and becomes the root.
  if (n->path_.empty() && n->indices_.empty()) {
    n->insertChild(path, fullPath, std::move(handle));
    n->nType_ = nodeType::kRoot;
    return;
  }

  for (;;) {
    size_t i = longestCommonPrefix(path, n->path_);

    // Split the edge.
    if (i < n->path_.size()) {
      auto child = std::make_unique<node>();
      child->path_ = n->path_.substr(i);
      child->wildChild_ = n->wildChild_;
      child->nType_ = nodeType::kStatic;
      child->indices_ = std::move(n->indices_);
      child->children_ = std::move(n->children_);
      child->handle_ = std::move(n->handle_);
      child->priority_ = n->priority_ - 1;

      n->children_.clear();
      n->indices_.assign(1, n->path_[i]);
      n->children_.push_back(std::move(child));
      n->path_.resize(i);
      n->handle_ = nullptr;
      n->wildChild_ = false;
    }

    if (i < path.size()) {
      path.remove_prefix(i);

      // The new path must continue with the same wildcard, and that wildcard must end there or be
      // followed by '/'. Otherwise it conflicts: ":name" against an existing ":id" throws, and so
      // does anything after a catch-all.
      if (n->wildChild_) {
        n = n->children_[0].get();
        n->priority_++;
        const std::string& np = n->path_;
        if (path.size() >= np.size() && path.substr(0, np.size()) == np &&
            n->nType_ != nodeType::kCatchAll &&
            (np.size() >= path.size() || path[np.size()] == '/')) {
          continue;
        }
        std::string_view pathSeg = path;
        if (n->nType_ != nodeType::kCatchAll) pathSeg = pathSeg.substr(0, pathSeg.find('/'));
        std::string prefix = fullPath.substr(0, fullPath.find(pathSeg)) + np;
        throw RouteError(quoted(pathSeg) + " in new path " + quoted(fullPath) +
                         " conflicts with existing wildcard " + quoted(np) +
                         " in existing prefix " + quoted(prefix));
      }

      char idxc = path[0];

      // A slash after a parameter.
      if (n->nType_ == nodeType::kParam && idxc == '/' && n->children_.size() == 1) {
        n = n->children_[0].get();
        n->priority_++;
        continue;
      }

      // A child with the next byte.
      size_t k = n->indices_.find(idxc);
      if (k != std::string::npos) {
        // Bumping the priority keeps the most shared children early in the byte scan; the returned
        // position is where the child now sits.
        k = n->incrementChildPrio(k);
        n = n->children_[k].get();
        continue;
      }

      // A static byte gets a new child, appended and then moved by priority. The raw pointer is
      // taken first, because incrementChildPrio moves only the owning pointers, not the node. A
      // wildcard start is not indexed; insertChild attaches it to n itself.
      if (idxc != ':' && idxc != '*') {
        n->indices_ += idxc;
        n->children_.push_back(std::make_unique<node>());
        node* child = n->children_.back().get();
        n->incrementChildPrio(n->indices_.size() - 1);
        n = child;
      }
      n->insertChild(path, fullPath, std::move(handle));
      return;
    }

    // The route ends at this node.
    if (!replace && n->handle_ != nullptr) {
      throw RouteError("a handle is already registered for path " + quoted(fullPath));
    }
    n->handle_ = std::move(handle);
    return;
  }
}

// Consumes the path one wildcard at a time. Static text before a wildcard becomes the current
// node's path_, the wildcard becomes its only child, and any rest continues in a fresh empty
// child. Once no wildcard remains, the rest and the handle go to the current node.
void node::insertChild(std::string_view path, std::string_view fullPath, HandlePtr handle) {
  node* n = this;
  for (;;) {
    Wildcard w = findWildcard(path);
    if (w.start < 0) break;
    auto i = static_cast<size_t>(w.start);

    if (!w.valid) {
      throw RouteError("only one wildcard per path segment is allowed, has: " + quoted(w.text) +
                       " in path " + quoted(fullPath));
    }
    // A bare ":" or "*" has no name.
    if (w.text.size() < 2) {
      throw RouteError("wildcards must be named with a non-empty name in path " + quoted(fullPath));
    }
    // A wildcard must be the only child of its parent, so existing static children conflict with
    // it.
    if (!n->children_.empty()) {
      throw RouteError("wildcard segment " + quoted(w.text) +
                       " conflicts with existing children in path " + quoted(fullPath));
    }

    if (w.text[0] == ':') {
      if (i > 0) {
        n->path_.assign(path.substr(0, i));
        path.remove_prefix(i);
      }
      n->wildChild_ = true;
      auto child = std::make_unique<node>();
      child->nType_ = nodeType::kParam;
      child->path_.assign(w.text);
      n->children_.push_back(std::move(child));
      n = n->children_[0].get();
      n->priority_++;

      // The path continues after the parameter, for example ":id/x"; the new empty child takes
      // "/x" on the next pass.
      if (w.text.size() < path.size()) {
        path.remove_prefix(w.text.size());
        auto next = std::make_unique<node>();
        next->priority_ = 1;
        n->children_.push_back(std::move(next));
        n = n->children_[0].get();
        continue;
      }
      n->handle_ = std::move(handle);
      return;
    }

    // Catch-all.
    if (i + w.text.size() != path.size()) {
      throw RouteError("catch-all routes are only allowed at the end of the path in path " +
                       quoted(fullPath));
    }
    if (!n->path_.empty() && n->path_.back() == '/') {
      throw RouteError(
          "catch-all conflicts with existing handle for the path segment root in path " +
          quoted(fullPath));
    }
    if (i == 0 || path[i - 1] != '/') {
      throw RouteError("no / before catch-all in path " + quoted(fullPath));
    }
    size_t j = i - 1;
    n->path_.assign(path.substr(0, j));

    auto upper = std::make_unique<node>();
    upper->wildChild_ = true;
    upper->nType_ = nodeType::kCatchAll;
    upper->priority_ = 1;
    auto lower = std::make_unique<node>();
    lower->path_.assign(path.substr(j));
    lower->nType_ = nodeType::kCatchAll;
    lower->handle_ = std::move(handle);
    lower->priority_ = 1;
    upper->children_.push_back(std::move(lower));
    n->children_.push_back(std::move(upper));
    n->indices_ = "/";
    return;
  }

  n->path_.assign(path);
  n->handle_ = std::move(handle);
}

// Consumes the node prefixes along the path. A longer path moves on by its next byte or into the
// wildcard child, an exact match ends at the node, and anything else fails and only computes tsr.
// out.handle points at the handle_ stored inside the tree.
node::Lookup node::getValue(std::string_view path, const ParamsSource* source) const {
  Lookup out;
  const node* n = this;
  // A null source means the caller wants no parameters. Otherwise the list is taken on the first
  // parameter, so a route without wildcards yields a null list.
  auto addParam = [&](std::string_view key, std::string_view value) {
    if (source == nullptr) return;
    if (out.params == nullptr) out.params = (*source)();
    out.params->push_back(Param{key, value});
  };

  for (;;) {
    std::string_view prefix = n->path_;
    if (path.size() > prefix.size()) {
      if (std::memcmp(path.data(), prefix.data(), prefix.size()) == 0) {
        path.remove_prefix(prefix.size());

        if (!n->wildChild_) {
          size_t k = indexOf(n->indices_, path[0]);
          if (k != std::string::npos) {
            n = n->children_[k].get();
            continue;
          }
          // Only "/" is left and this node has a handle, so the same path without the slash
          // matches.
          out.tsr = path == "/" && n->handle_ != nullptr;
          return out;
        }

        n = n->children_[0].get();
        switch (n->nType_) {
          case nodeType::kParam: {
            // The value runs up to the next '/' or the end: "42/x" gives "42".
            size_t end = 0;
            while (end < path.size() && path[end] != '/') end++;
            addParam(std::string_view(n->path_).substr(1), path.substr(0, end));

            if (end < path.size()) {
              if (!n->children_.empty()) {
                path.remove_prefix(end);
                n = n->children_[0].get();
                continue;
              }
              // A parameter with nothing after it, and only a trailing "/" left (as in
              // "/users/42/" against "/users/:id"), recommends dropping the slash.
              out.tsr = path.size() == end + 1;
              return out;
            }
            if (n->handle_ != nullptr) {
              out.handle = &n->handle_;
            } else if (n->children_.size() == 1) {
              // Adding a slash would match: either the child is "/" with a handle, or it has the
              // shape of a catch-all parent (empty path, indices "/").
              const node* z = n->children_[0].get();
              out.tsr = (z->path_ == "/" && z->handle_ != nullptr) ||
                        (z->path_.empty() && z->indices_ == "/");
            }
            return out;
          }
          case nodeType::kCatchAll:
            addParam(std::string_view(n->path_).substr(2), path);
            out.handle = &n->handle_;
            return out;
          default:
            // Only a tree that breaks its invariants gets here ("invalid node
            // type"); a request must not fail on it, so nothing matches.
            return out;
        }
      }
    } else if (path == prefix) {
      if (n->handle_ != nullptr) {
        out.handle = &n->handle_;
        return out;
      }
      if (path == "/" && n->wildChild_ && n->nType_ != nodeType::kRoot) {
        out.tsr = true;
        return out;
      }
      if (path == "/" && n->nType_ == nodeType::kStatic) {
        out.tsr = true;
        return out;
      }
      // Checks whether the path with a slash added reaches a handle: a one-byte "/" child with
      // one, or a catch-all whose lower node has one.
      size_t k = indexOf(n->indices_, '/');
      if (k != std::string::npos) {
        const node* c = n->children_[k].get();
        out.tsr = (c->path_.size() == 1 && c->handle_ != nullptr) ||
                  (c->nType_ == nodeType::kCatchAll && c->children_[0]->handle_ != nullptr);
      }
      return out;
    }

    // A mismatch still recommends a redirect when only "/" is left, or when this node's prefix is
    // the remaining path plus '/' and the node has a handle; for example, prefix "dir/" against
    // "dir".
    out.tsr = path == "/" || (prefix.size() == path.size() + 1 && prefix[path.size()] == '/' &&
                              path == prefix.substr(0, prefix.size() - 1) && n->handle_ != nullptr);
    return out;
  }
}

// The result of a case-insensitive lookup: 128 bytes on the stack, more on
// the heap only for longer paths.
class node::CiBuffer {
 public:
  // Capacity is the path length plus one, which leaves room for an added slash; above 128 bytes
  // the heap is used from the start.
  explicit CiBuffer(size_t capacity) {
    if (capacity > sizeof(stack_)) heap_.reserve(capacity);
    onHeap_ = capacity > sizeof(stack_);
  }
  size_t size() const { return onHeap_ ? heap_.size() : len_; }
  void append(std::string_view s) {
    // On overflow, the stack contents move to the heap once, and later appends stay there.
    if (!onHeap_ && len_ + s.size() > sizeof(stack_)) {
      heap_.assign(stack_, len_);
      onHeap_ = true;
    }
    if (onHeap_) {
      heap_.append(s);
    } else {
      std::memcpy(stack_ + len_, s.data(), s.size());
      len_ += s.size();
    }
  }
  // Rolls back to an earlier size after a failed branch of the search.
  void truncate(size_t n) {
    if (onHeap_) {
      heap_.resize(n);
    } else {
      len_ = n;
    }
  }
  std::string str() const { return onHeap_ ? heap_ : std::string(stack_, len_); }

 private:
  char stack_[128];
  size_t len_ = 0;
  std::string heap_;
  bool onHeap_ = false;
};

std::pair<std::string, bool> node::findCaseInsensitivePath(std::string_view path,
                                                           bool fixTrailingSlash) const {
  CiBuffer buf(path.size() + 1);
  // The root starts with no pending character bytes; an empty string and false mean no route
  // matched.
  if (findCaseInsensitivePathRec(path, buf, RuneBytes{0, 0, 0, 0}, fixTrailingSlash)) {
    return {buf.str(), true};
  }
  return {std::string(), false};
}

// Compares each node path with EqualFold from its second byte, because the first byte was already
// chosen through the parent's indices. Node paths are appended in the tree's spelling, so the
// result takes the route's case, while parameter and catch-all text is copied as requested. rb
// holds the remaining bytes of a character that spans nodes.
bool node::findCaseInsensitivePathRec(std::string_view path, CiBuffer& ciPath, RuneBytes rb,
                                      bool fixTrailingSlash) const {
  const node* n = this;
  size_t npLen = n->path_.size();

  // When npLen is 0 the comparison is skipped, because substr(1) on an empty string would throw.
  while (path.size() >= npLen &&
         (npLen == 0 ||
          unicode::EqualFold(path.substr(1, npLen - 1), std::string_view(n->path_).substr(1)))) {
    std::string_view oldPath = path;
    path.remove_prefix(npLen);
    ciPath.append(n->path_);

    if (path.empty()) {
      if (n->handle_ != nullptr) return true;
      // The same slash-added test as in getValue, but the slash is also appended to the result.
      if (fixTrailingSlash) {
        size_t k = n->indices_.find('/');
        if (k != std::string::npos) {
          const node* c = n->children_[k].get();
          if ((c->path_.size() == 1 && c->handle_ != nullptr) ||
              (c->nType_ == nodeType::kCatchAll && c->children_[0]->handle_ != nullptr)) {
            ciPath.append("/");
            return true;
          }
          return false;
        }
      }
      return false;
    }

    if (!n->wildChild_) {
      // Skip the bytes of a character already matched in the parent.
      rb = shiftNRuneBytes(rb, npLen);

      // Inside a character: follow the bytes already chosen for its case.
      if (rb[0] != 0) {
        // In the middle of a multi-byte character: follow its next byte.
        size_t k = n->indices_.find(static_cast<char>(rb[0]));
        if (k != std::string::npos) {
          n = n->children_[k].get();
          npLen = n->path_.size();
          continue;
        }
      } else {
        // Decode the character that contains the next byte; it may start
        // up to three bytes back.
        char32_t rv = 0;
        size_t off = 0;
        // Scans back from the next byte to the start byte of its character. If none is found, rv
        // stays 0 and off ends at max.
        for (size_t max = std::min<size_t>(npLen, 3); off < max; off++) {
          size_t i = npLen - off;
          if (unicode::RuneStart(static_cast<unsigned char>(oldPath[i]))) {
            rv = unicode::DecodeRune(oldPath.substr(i)).rune;
            break;
          }
        }

        char32_t lo = unicode::ToLower(rv);
        unicode::EncodeRune(lo, rb.data());
        // Shifting by off makes rb[0] the byte at the next position in the path.
        rb = shiftNRuneBytes(rb, off);

        size_t k = n->indices_.find(static_cast<char>(rb[0]));
        if (k != std::string::npos) {
          // The lower case is tried by recursion so that a failed branch can be undone with
          // truncate. The upper case is tried last and needs no undo, so the loop just continues
          // with it.
          size_t mark = ciPath.size();
          if (n->children_[k]->findCaseInsensitivePathRec(path, ciPath, rb, fixTrailingSlash)) {
            return true;
          }
          ciPath.truncate(mark);
        }

        char32_t up = unicode::ToUpper(rv);
        if (up != lo) {
          unicode::EncodeRune(up, rb.data());
          rb = shiftNRuneBytes(rb, off);
          k = n->indices_.find(static_cast<char>(rb[0]));
          if (k != std::string::npos) {
            n = n->children_[k].get();
            npLen = n->path_.size();
            continue;
          }
        }
      }

      // Nothing found; recommend a redirect to the same path without the
      // trailing slash when a leaf exists for it.
      return fixTrailingSlash && path == "/" && n->handle_ != nullptr;
    }

    n = n->children_[0].get();
    switch (n->nType_) {
      case nodeType::kParam: {
        size_t end = 0;
        while (end < path.size() && path[end] != '/') end++;
        // The parameter text is kept as requested, not folded.
        ciPath.append(path.substr(0, end));

        if (end < path.size()) {
          if (!n->children_.empty()) {
            n = n->children_[0].get();
            npLen = n->path_.size();
            path.remove_prefix(end);
            continue;
          }
          // Only a trailing "/" is left after a parameter that has no children, so the
          // slash-removed form is the answer; ciPath already holds it.
          return fixTrailingSlash && path.size() == end + 1;
        }
        if (n->handle_ != nullptr) return true;
        if (fixTrailingSlash && n->children_.size() == 1) {
          const node* c = n->children_[0].get();
          if (c->path_ == "/" && c->handle_ != nullptr) {
            ciPath.append("/");
            return true;
          }
        }
        return false;
      }
      case nodeType::kCatchAll:
        // The rest of the path, with its slash, is kept as requested.
        ciPath.append(path);
        return true;
      default:
        return false;  // a broken tree ("invalid node type"); see getValue
    }
  }

  // Nothing found; try a redirect with a trailing slash added or removed.
  if (fixTrailingSlash) {
    // A leftover "/" means ciPath already holds the form without the slash. In the next case, the
    // node path is the remaining path plus '/', so appending it gives the form with the slash
    // added.
    if (path == "/") return true;
    if (!path.empty() && path.size() + 1 == npLen && n->path_[path.size()] == '/' &&
        unicode::EqualFold(path.substr(1), std::string_view(n->path_).substr(1, path.size() - 1)) &&
        n->handle_ != nullptr) {
      ciPath.append(n->path_);
      return true;
    }
  }
  return false;
}

}  // namespace morra::router
