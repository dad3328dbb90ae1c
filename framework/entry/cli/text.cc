/*
 * Measures and splits UTF-8 text for terminal output: displayWidth counts columns, charCount
 * counts code points, appendPadded pads by that count and splitWords breaks at white space. Each
 * walks the bytes itself, stepping over ASCII one byte at a time and handing every other lead byte
 * to decodeAt. decodeAt asks utf8proc for one code point and turns a malformed sequence into a
 * one-byte step with code point -1, so invalid input never stalls a loop and counts as one
 * character or column.
 */
#include "framework/entry/cli/text.h"

#include <utf8proc.h>

namespace morra::cli {

namespace {

// Decodes the character at text[i]; returns its length in bytes (1 for an
// invalid byte, whose code point is then -1).
size_t decodeAt(std::string_view text, size_t i, utf8proc_int32_t* cp) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), cp);
  // A non-positive result is utf8proc's error; stepping one byte resumes decoding at the next
  // byte.
  if (n <= 0) {
    *cp = -1;
    return 1;
  }
  return static_cast<size_t>(n);
}

// The Unicode white-space characters: tab through carriage return, space, NEL, no-break space and
// the wider spaces and separators; -1 for an invalid byte is not among them.
bool isSpace(utf8proc_int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // fast path for ASCII
      // Control bytes (below 0x20, and DEL) take no column, so "a\tb" is 2 wide.
      width += (c >= 0x20 && c != 0x7F) ? 1 : 0;
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    i += decodeAt(text, i, &cp);
    // For example "日本" gives 2 + 2 = 4 columns, and a combining mark adds 0.
    width += cp < 0 ? 1 : static_cast<size_t>(utf8proc_charwidth(cp));
  }
  return width;
}

size_t charCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    i += decodeAt(text, i, &cp);
  }
  return count;
}

void appendPadded(std::string& out, std::string_view text, size_t width) {
  out.append(text);
  size_t n = charCount(text);
  // Padding counts characters, so "日本" padded to 4 gets two spaces and fills 6 columns.
  if (n < width) out.append(width - n, ' ');
}

std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    utf8proc_int32_t cp;
    // ASCII skips decoding; an invalid byte gets -1, which is not space, so it stays inside a
    // word.
    size_t n = static_cast<unsigned char>(line[i]) < 0x80
                   ? (cp = static_cast<unsigned char>(line[i]), 1)
                   : decodeAt(line, i, &cp);
    if (isSpace(cp)) {
      if (start != std::string_view::npos) words.emplace_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word running to the end of the line has no space after it to close it.
  if (start != std::string_view::npos) words.emplace_back(line.substr(start));
  return words;
}

}  // namespace morra::cli
