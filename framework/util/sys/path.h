// Slash-separated paths, cleaned lexically (no file-system access).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace morra::sys {

// No doubled "/", no trailing "/", "." dropped and ".." resolved against
// what precedes it ("." when nothing is left).
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace morra::sys
