// UTF-8 and Unicode simple case helpers for the case-insensitive route
// lookup. Internal to the router.
#pragma once

#include <cstddef>
#include <string_view>

namespace morra::router::unicode {

// A UTF-8 start byte (any byte that is not 10xxxxxx).
inline bool RuneStart(unsigned char b) { return (b & 0xC0) != 0x80; }

// Decodes the character at the start of s: {code point, byte length}. An
// invalid or truncated sequence decodes as U+FFFD of length 1.
struct Decoded {
  char32_t rune;
  size_t size;
};
Decoded DecodeRune(std::string_view s);

// Writes the UTF-8 form of r into out (which has room for 4 bytes) and
// returns its length; bytes of out past that length are left untouched.
size_t EncodeRune(char32_t r, unsigned char* out);

// The simple case folding of r (CaseFolding.txt entries C and S), or r.
char32_t SimpleFold(char32_t r);
// Simple lower and upper case mappings.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);

// Equality of two UTF-8 texts under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace morra::router::unicode
