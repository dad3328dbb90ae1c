/*
 * Decodes and encodes single UTF-8 characters and maps them through simple case folding and case
 * mappings, each with an ASCII fast path. SimpleFold finds a code point by binary search in a
 * generated table. EqualFold walks two texts in step, comparing bytes directly for ASCII and
 * decoded runes otherwise.
 */
#include "framework/entry/http/router/casefold.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace morra::router::unicode {
namespace {

// One simple-fold mapping; kFoldTable must be sorted by from in ascending order, because
// SimpleFold finds entries with lower_bound.
struct FoldEntry {
  uint32_t from;
  uint32_t to;
};

// utf8proc exposes only full case folding (ß → "ss"); the simple folding is
// generated from the Unicode data at build time.
constexpr FoldEntry kFoldTable[] = {
#include "casefold_table.inc"
};

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // utf8proc_iterate returns a negative error for invalid or truncated input; consuming exactly
  // one byte lets the caller carry on from the next byte.
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

size_t EncodeRune(char32_t r, unsigned char* out) {
  // Values past U+10FFFF and UTF-16 surrogates cannot be encoded, so U+FFFD is written instead.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out[0] = static_cast<unsigned char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (r >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (r >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (r >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  return 4;
}

char32_t SimpleFold(char32_t r) {
  // ASCII folds to lower case by adding 32 ('A' 0x41 becomes 'a' 0x61) without touching the table.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  auto it = std::lower_bound(std::begin(kFoldTable), std::end(kFoldTable), r,
                             [](const FoldEntry& e, char32_t v) { return e.from < v; });
  // lower_bound gives the first entry whose from is not below r; only an exact match maps,
  // otherwise r folds to itself.
  if (it != std::end(kFoldTable) && it->from == r) return it->to;
  return r;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  // utf8proc maps ß to ẞ although the Unicode data give ß no simple upper case.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ca = static_cast<unsigned char>(a[0]);
    auto cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      if (SimpleFold(ca) != SimpleFold(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    Decoded da = DecodeRune(a);
    Decoded db = DecodeRune(b);
    // Equal runes match without a table lookup. Each side then advances by its own byte length, so
    // texts of different byte lengths can compare equal.
    if (da.rune != db.rune && SimpleFold(da.rune) != SimpleFold(db.rune)) return false;
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
  }
  return a.empty() && b.empty();
}

}  // namespace morra::router::unicode
