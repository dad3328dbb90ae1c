// Canonical URL paths.
#pragma once

#include <string>
#include <string_view>

namespace morra::router {

// The canonical form of a URL path: always beginning with "/", runs of "/"
// collapsed, "." elements dropped, ".." elements removing themselves and the
// element before them (never above the root), a trailing "/" kept (and one
// added after a final "." element) when the result is longer than "/".
//   "abc" → "/abc", "/a//b" → "/a/b", "/a/b/../c" → "/a/c", "/a/.." → "/"
std::string CleanPath(std::string_view p);

namespace internal {
// CleanPath without copying: returns p itself (a prefix of it) when no byte
// changes; otherwise the result lives in stack (128 bytes) or, for longer
// paths, in heap.
std::string_view CleanPathView(std::string_view p, char (&stack)[128], std::string& heap);
}  // namespace internal

}  // namespace morra::router
