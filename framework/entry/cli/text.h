// Text helpers shared by the command tree, the value renderer and the
// server: terminal display width, character counts and word splitting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morra::cli {

// Terminal columns the UTF-8 text occupies (wide East Asian characters 2,
// combining and zero-width characters 0). An invalid byte counts as one
// column.
size_t displayWidth(std::string_view text);

// Number of characters (code points) in the UTF-8 text; an invalid byte
// counts as one character.
size_t charCount(std::string_view text);

// Appends text followed by spaces up to `width` characters (characters, not
// display columns).
void appendPadded(std::string& out, std::string_view text, size_t width);

// Splits at runs of Unicode white space; leading and trailing white space
// produce no words.
std::vector<std::string> splitWords(std::string_view line);

}  // namespace morra::cli
