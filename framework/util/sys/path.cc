/*
 * Lexical path cleanup: CleanPath splits on slashes, drops empty and "." parts and resolves ".."
 * against a stack of kept parts; JoinPath concatenates the non-empty pieces and cleans the result.
 */
#include "framework/util/sys/path.h"

#include <vector>

namespace morra::sys {

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Using <= reads the text after the last slash as one final part; an empty path yields one empty
  // part and then the result ".".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Example: "a/../../b" pops a, then keeps the second ".." because nothing is left to pop,
    // giving "../b"; under a root, "/../x" drops it and gives "/x".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  // All-empty input returns "" rather than CleanPath's ".".
  return joined.empty() ? "" : CleanPath(joined);
}

}  // namespace morra::sys
