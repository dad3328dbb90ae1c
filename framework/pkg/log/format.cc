// Directives are parsed and dispatched here, one argument at a time, rather
// than handed to fmt::sprintf: that throws on %v, on type mismatches and on
// missing arguments, while a log line must always come out, with any problem
// visible in the text.
#include "framework/pkg/log/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/util/value/utf8.h"

namespace morra::log {
namespace {

using value::ValidUtf8Length;

// Widths and precisions above this are refused (as a marker), so that a bad
// format cannot make a line of gigabytes.
constexpr int kMaxWidth = 1000000;

// One parsed %-directive, filled by AppendSprintf and read by each Append* function; -1 in width
// or precision means the format gave none.
struct Directive {
  bool minus = false;  // pad on the right
  bool plus = false;   // always print a sign
  bool space = false;  // space for a missing sign
  bool sharp = false;  // alternate form (0x prefix, ...)
  bool zero = false;   // pad numbers with leading zeros
  // Parsing turns a negative '*' width into the minus flag plus its absolute value, so a width
  // that is set is never negative here.
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Names the argument kind for the %!verb(type=value) and EXTRA markers, using the variant's order
// in FormatArg: int64_t, uint64_t, double, bool, string_view, pointer. A string_view made from a
// failure is named "error".
std::string_view TypeName(const FormatArg& arg) {
  switch (arg.v.index()) {
    case 0:
      return "int";
    case 1:
      return "uint";
    case 2:
      return "float64";
    case 3:
      return "bool";
    case 4:
      return arg.from_error ? "error" : "string";
    default:
      return "pointer";
  }
}

void AppendPadding(std::string& out, size_t count, char fill) { out.append(count, fill); }

// Pads the text appended to out since `start` to the directive's width.
void Justify(std::string& out, size_t start, size_t visible, const Directive& d) {
  // The caller decides what visible counts (runes for text, bytes for numbers). Width 5 with "42"
  // gives three spaces. With minus they go after the text; otherwise they are inserted at start,
  // ahead of any sign.
  if (d.width < 0 || visible >= static_cast<size_t>(d.width)) return;
  size_t pad = static_cast<size_t>(d.width) - visible;
  if (d.minus) {
    AppendPadding(out, pad, ' ');
  } else {
    out.insert(start, pad, ' ');
  }
}

// Appends sign + prefix + digits with the number rules for width, zero
// padding and minimum digits (precision).
void AppendNumber(std::string& out, const Directive& d, bool negative, std::string_view prefix,
                  std::string_view digits, bool allow_zero_pad = true) {
  // The sign and prefix are measured as head so that zero padding lands between them and the
  // digits. For example, %05d of -42 has head 1, so zeros = 5-1-2 = 2, giving "-0042".
  size_t start = out.size();
  if (negative) {
    out.push_back('-');
  } else if (d.plus) {
    out.push_back('+');
  } else if (d.space) {
    out.push_back(' ');
  }
  out.append(prefix);
  size_t head = out.size() - start;
  size_t zeros = 0;
  // A given precision takes over from the 0 flag. Zeros then only fill up to precision digits, and
  // Justify meets the width with spaces: %8.3d of -7 becomes "-007", then "    -007".
  // allow_zero_pad=false keeps NaN and Inf from being zero-filled.
  if (d.precision >= 0 && static_cast<size_t>(d.precision) > digits.size()) {
    zeros = static_cast<size_t>(d.precision) - digits.size();
  } else if (allow_zero_pad && d.zero && !d.minus && d.precision < 0 && d.width > 0 &&
             static_cast<size_t>(d.width) > head + digits.size()) {
    zeros = static_cast<size_t>(d.width) - head - digits.size();
  }
  AppendPadding(out, zeros, '0');
  out.append(digits);
  Justify(out, start, out.size() - start, d);
}

void AppendUtf8(std::string& out, uint64_t cp) {
  // Values past the Unicode range and surrogate halves cannot be encoded, so they become U+FFFD.
  // The branches then emit 1 to 4 bytes; 0x4E16 is below 0x10000 and takes the three-byte form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns false when the verb does not apply to integers.
bool AppendInteger(std::string& out, const Directive& d, bool negative, uint64_t magnitude) {
  int base = 10;
  std::string_view prefix;
  bool upper = false;
  switch (d.verb) {
    case 'd':
    case 'v':
      break;
    case 'b':
      base = 2;
      if (d.sharp) prefix = "0b";
      break;
    case 'o':
      base = 8;
      if (d.sharp) prefix = "0";
      break;
    case 'x':
      base = 16;
      if (d.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (d.sharp) prefix = "0X";
      break;
    case 'c': {
      size_t start = out.size();
      // A negative %c value prints U+FFFD. Justify is told one visible character whatever the byte
      // count, so %3c pads by two.
      AppendUtf8(out, negative ? 0xFFFD : magnitude);
      Justify(out, start, 1, d);
      return true;
    }
    default:
      return false;
  }
  // 72 bytes hold the 64 binary digits of the largest uint64_t, which is the longest to_chars
  // result here. That is why ec can be ignored.
  char digits[72];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), magnitude, base);
  (void)ec;
  if (upper) {
    for (char* p = digits; p != end; ++p) {
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  std::string_view text(digits, static_cast<size_t>(end - digits));
  // An explicit precision of zero prints nothing for the value zero.
  if (d.precision == 0 && magnitude == 0) text = {};
  AppendNumber(out, d, negative, prefix, text);
  return true;
}

// The shortest text that reads back as v (v >= 0), in fixed notation unless
// the decimal exponent is below -4 or at least 6 (then d.ddde+XX).
void ShortestFloat(double v, bool upper, char* buf, size_t size, std::string_view* text) {
  char sci[32];
  // Scientific to_chars without a precision yields the shortest digits that read back exactly;
  // 1234.5 gives "1.2345e+03". A '+' after 'e' is skipped because from_chars does not accept a
  // leading plus.
  auto [end, ec] = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  (void)ec;
  std::string_view s(sci, static_cast<size_t>(end - sci));
  size_t e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  // 1e6 has exponent 6 and stays "1e+06"; 1234567.0 gives "1.234567e+06".
  if (exponent < -4 || exponent >= 6) {
    std::memcpy(buf, s.data(), s.size());
    if (upper) buf[e] = 'E';
    *text = std::string_view(buf, s.size());
    return;
  }
  // Rewrite the significant digits of d.ddd e±X in fixed notation.
  char digits[24];
  size_t n = 0;
  // Collects the significant digits without the point: "1.0025e+02" yields "10025".
  for (size_t i = 0; i < e && n < sizeof(digits); ++i) {
    if (s[i] != '.') digits[n++] = s[i];
  }
  size_t len = 0;
  // Characters beyond size are dropped, so buf is never overrun.
  auto put = [&](char c) {
    if (len < size) buf[len++] = c;
  };
  // For 0.00012, s is "1.2e-04". Writing "0." then one zero for each i from -1 down to -3 gives
  // "0.000", and with the digits "0.00012".
  if (exponent < 0) {
    put('0');
    put('.');
    for (int i = -1; i > exponent; --i) put('0');
    for (size_t i = 0; i < n; ++i) put(digits[i]);
  } else {
    // The whole part has exponent+1 digits, filled with zeros when the digits run out. 120.0
    // ("1.2e+02") gives "120" with no point, and 100.25 gives "100" then ".25".
    size_t whole = static_cast<size_t>(exponent) + 1;
    for (size_t i = 0; i < whole; ++i) put(i < n ? digits[i] : '0');
    if (n > whole) {
      put('.');
      for (size_t i = whole; i < n; ++i) put(digits[i]);
    }
  }
  *text = std::string_view(buf, len);
}

bool AppendFloat(std::string& out, const Directive& d, double v) {
  switch (d.verb) {
    case 'v':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      break;
    default:
      return false;
  }
  // signbit rather than v < 0, so -0.0 and -Inf keep their minus.
  bool negative = std::signbit(v);
  if (!std::isfinite(v)) {
    // Infinities always show their sign; neither is padded with zeros.
    Directive plain = d;
    // Precision is cleared so that %.5f of NaN is not prefixed with zeros as if it were a digit
    // count.
    plain.precision = -1;
    if (std::isnan(v)) {
      // negative is passed as false, so NaN never gets a '-' even when its sign bit is set; + and
      // space flags still apply.
      AppendNumber(out, plain, false, {}, "NaN", false);
    } else {
      plain.plus = true;
      AppendNumber(out, plain, negative, {}, "Inf", false);
    }
    return true;
  }
  char buf[64];
  // %v, %g and %G without a precision take the shortest form. Precision is cleared so AppendNumber
  // only pads: %06v of -1.5 has text "1.5" and head 1, so zeros = 6-1-3 = 2, giving "-001.5".
  if (d.precision < 0 && (d.verb == 'v' || d.verb == 'g' || d.verb == 'G')) {
    std::string_view text;
    ShortestFloat(std::fabs(v), d.verb == 'G', buf, sizeof(buf), &text);
    Directive number = d;
    number.precision = -1;
    AppendNumber(out, number, negative, {}, text);
    return true;
  }
  // Fixed, exponent and precise general forms are C's; the directive is
  // rebuilt from parsed parts, so only known flags and one double reach it.
  char spec[32];
  char* p = spec;
  *p++ = '%';
  if (d.minus) *p++ = '-';
  if (d.plus) *p++ = '+';
  if (d.space) *p++ = ' ';
  if (d.sharp) *p++ = '#';
  if (d.zero) *p++ = '0';
  *p++ = '*';
  *p++ = '.';
  *p++ = '*';
  *p++ = d.verb;
  *p = '\0';
  // Width and precision travel through the two '*' arguments. The default precision 6 makes %e of
  // 1234.5 "1.234500e+03".
  int width = d.width < 0 ? 0 : d.width;
  int precision = d.precision < 0 ? 6 : d.precision;
  // snprintf reports the full length it needed. If the text did not fit in buf, out is grown by
  // n+1 for the terminator, written again in place, then trimmed. A negative result appends
  // nothing.
  int n = std::snprintf(buf, sizeof(buf), spec, width, precision, v);
  if (n < 0) return true;
  if (static_cast<size_t>(n) < sizeof(buf)) {
    out.append(buf, static_cast<size_t>(n));
  } else {
    size_t start = out.size();
    out.resize(start + static_cast<size_t>(n) + 1);
    std::snprintf(out.data() + start, static_cast<size_t>(n) + 1, spec, width, precision, v);
    out.resize(start + static_cast<size_t>(n));
  }
  return true;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" counts as one; text widths
// use this count.
size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `runes` characters of text.
std::string_view TruncateRunes(std::string_view text, size_t runes) {
  // Cuts at the lead byte of rune runes+1: "éx" with runes 1 yields "é". Text with fewer runes is
  // returned whole.
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == runes) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    // A sequence that ValidUtf8Length reports as longer than one byte is copied unescaped. Each
    // remaining byte gets a named escape, stays if it is printable ASCII, or becomes \xNN, so byte
    // 0x01 becomes \x01.
    size_t len = ValidUtf8Length(text);
    if (len > 1) {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
      continue;
    }
    text.remove_prefix(1);
    switch (c) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

bool AppendText(std::string& out, const Directive& d, std::string_view text) {
  size_t start = out.size();
  switch (d.verb) {
    case 's':
    case 'v': {
      // Precision counts runes for %s and %v, and padding is measured in runes, so %3s of "é" adds
      // two spaces.
      if (d.precision >= 0) text = TruncateRunes(text, static_cast<size_t>(d.precision));
      out.append(text);
      if (d.width > 0) Justify(out, start, RuneCount(text), d);
      return true;
    }
    case 'q':
      if (d.precision >= 0) text = TruncateRunes(text, static_cast<size_t>(d.precision));
      AppendQuoted(out, text);
      // The width for %q counts the quoted result, including the quotes and escapes.
      if (d.width > 0) Justify(out, start, RuneCount(std::string_view(out).substr(start)), d);
      return true;
    case 'x':
    case 'X': {
      const char* hex = d.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      // For %x and %X, precision counts input bytes, not runes. The space flag separates bytes
      // ("68 69"), the # prefix appears once, and the width counts output bytes.
      if (d.precision >= 0 && static_cast<size_t>(d.precision) < text.size()) {
        text = text.substr(0, static_cast<size_t>(d.precision));
      }
      if (d.sharp && !text.empty()) out.append(d.verb == 'x' ? "0x" : "0X");
      for (size_t i = 0; i < text.size(); ++i) {
        if (d.space && i > 0) out.push_back(' ');
        unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      }
      Justify(out, start, out.size() - start, d);
      return true;
    }
    default:
      return false;
  }
}

bool AppendPointer(std::string& out, const Directive& d, const void* p) {
  if (d.verb != 'p' && d.verb != 'v') return false;
  size_t start = out.size();
  // Only %v shows a null pointer as <nil>; %p prints it as 0x0.
  if (p == nullptr && d.verb == 'v') {
    out.append("<nil>");
  } else {
    char digits[24];
    auto [end, ec] =
        std::to_chars(digits, digits + sizeof(digits), reinterpret_cast<uintptr_t>(p), 16);
    (void)ec;
    out.append("0x");
    out.append(digits, static_cast<size_t>(end - digits));
  }
  Justify(out, start, out.size() - start, d);
  return true;
}

// Formats one argument; false when the verb does not fit its kind.
bool AppendArg(std::string& out, const Directive& d, const FormatArg& arg) {
  switch (arg.v.index()) {
    case 0: {
      int64_t v = std::get<0>(arg.v);
      // The magnitude comes from unsigned negation, so INT64_MIN works: 0 - 2^63 wraps to 2^63 and
      // prints "-9223372036854775808".
      uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      return AppendInteger(out, d, v < 0, magnitude);
    }
    case 1:
      return AppendInteger(out, d, false, std::get<1>(arg.v));
    case 2:
      return AppendFloat(out, d, std::get<2>(arg.v));
    case 3: {
      if (d.verb != 't' && d.verb != 'v') return false;
      size_t start = out.size();
      out.append(std::get<3>(arg.v) ? "true" : "false");
      Justify(out, start, out.size() - start, d);
      return true;
    }
    case 4: {
      std::string_view text = std::get<4>(arg.v);
      // A failure that is none has no message: show it as nil.
      if (arg.from_error && text.empty()) {
        if (d.verb != 'v') return false;
        size_t start = out.size();
        out.append("<nil>");
        // 5 is the length of "<nil>".
        Justify(out, start, 5, d);
        return true;
      }
      return AppendText(out, d, text);
    }
    default:
      return AppendPointer(out, d, std::get<5>(arg.v));
  }
}

void AppendDefault(std::string& out, const FormatArg& arg) {
  // Every argument kind accepts 'v', so AppendArg always succeeds here and its result is not
  // checked.
  Directive d;
  d.verb = 'v';
  AppendArg(out, d, arg);
}

void AppendBadVerb(std::string& out, std::string_view verb, const FormatArg& arg) {
  out.append("%!");
  out.append(verb);
  out.push_back('(');
  // A failure with an empty message shows "%!s(<nil>)" with no type name; any other argument shows
  // "%!d(string=abc)".
  if (arg.from_error && std::get<4>(arg.v).empty()) {
    out.append("<nil>");
  } else {
    out.append(TypeName(arg));
    out.push_back('=');
    AppendDefault(out, arg);
  }
  out.push_back(')');
}

// Reads a decimal number at format[*i]; -2 when it is too large.
int ReadNumber(std::string_view format, size_t* i) {
  int n = 0;
  bool big = false;
  while (*i < format.size() && format[*i] >= '0' && format[*i] <= '9') {
    // Multiplying stops once n passes kMaxWidth, so n never exceeds about ten times that and
    // cannot overflow int. "99999999" therefore returns -2.
    if (n <= kMaxWidth) n = n * 10 + (format[*i] - '0');
    if (n > kMaxWidth) big = true;
    ++*i;
  }
  return big ? -2 : n;
}

// Takes a '*' width or precision from the arguments; false when none fits.
bool TakeStar(std::span<const FormatArg> args, size_t* next, int* value) {
  if (*next >= args.size()) return false;
  // The argument is consumed even when rejected, so in "%*d" with "w", 5 the 5 is still printed
  // after the BADWIDTH marker. Only an int, or a uint up to kMaxWidth, is accepted.
  const FormatArg& arg = args[(*next)++];
  int64_t n = 0;
  if (arg.v.index() == 0) {
    n = std::get<0>(arg.v);
  } else if (arg.v.index() == 1 && std::get<1>(arg.v) <= static_cast<uint64_t>(kMaxWidth)) {
    n = static_cast<int64_t>(std::get<1>(arg.v));
  } else {
    return false;
  }
  if (n > kMaxWidth || n < -kMaxWidth) return false;
  *value = static_cast<int>(n);
  return true;
}

}  // namespace

void AppendSprintf(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  // next is the index of the next unused argument; '*' widths, '*' precisions and verbs each
  // consume one, in the order they appear.
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;

    Directive d;
    // Flags may repeat and come in any order; the first other character ends them.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') {
        d.minus = true;
      } else if (c == '+') {
        d.plus = true;
      } else if (c == ' ') {
        d.space = true;
      } else if (c == '#') {
        d.sharp = true;
      } else if (c == '0') {
        d.zero = true;
      } else {
        break;
      }
    }
    bool bad_width = false;
    bool bad_precision = false;
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (!TakeStar(args, &next, &d.width)) {
        bad_width = true;
        d.width = -1;
      } else if (d.width < 0) {
        d.minus = true;
        d.width = -d.width;
      }
    } else if (i < format.size() && format[i] >= '1' && format[i] <= '9') {
      int n = ReadNumber(format, &i);
      if (n == -2) {
        bad_width = true;
      } else {
        d.width = n;
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        // A negative '*' precision is refused. A '.' with no digits reads as precision 0, since
        // ReadNumber returns 0 there.
        if (!TakeStar(args, &next, &d.precision) || d.precision < 0) {
          bad_precision = true;
          d.precision = -1;
        }
      } else {
        int n = ReadNumber(format, &i);
        if (n == -2) {
          bad_precision = true;
        } else {
          d.precision = n;
        }
      }
    }
    // The markers come before the value, which is still formatted with the width or precision left
    // unset.
    if (bad_width) out.append("%!(BADWIDTH)");
    if (bad_precision) out.append("%!(BADPREC)");
    // The format ended inside a directive, so nothing more can follow.
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is one byte; a multi-byte character there is shown whole.
    size_t verb_len = ValidUtf8Length(format.substr(i));
    // A byte that does not start a valid sequence is taken alone as the verb.
    if (verb_len == 0) verb_len = 1;
    d.verb = format[i];
    std::string_view verb_text = format.substr(i, verb_len);
    i += verb_len;

    // %% consumes no argument.
    if (d.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!");
      out.append(verb_text);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& arg = args[next++];
    // A multi-byte verb never fits: "%é" with 5 gives "%!é(int=5)". A verb that does not fit still
    // consumes its argument.
    if (verb_len != 1 || !AppendArg(out, d, arg)) AppendBadVerb(out, verb_text, arg);
  }
  if (next < args.size()) {
    // Each leftover argument is listed as type=value, as in "%!(EXTRA int=5, string=x)".
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(TypeName(args[k]));
      out.push_back('=');
      AppendDefault(out, args[k]);
    }
    out.push_back(')');
  }
}

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  // The reserve is only a size guess; the string grows past it as needed.
  out.reserve(format.size() + 16 * args.size());
  AppendSprintf(out, format, args);
  return out;
}

std::string SprintArgs(std::span<const FormatArg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out.push_back(' ');
    // Arguments are separated by single spaces, with none at either end.
    AppendDefault(out, args[k]);
  }
  return out;
}

}  // namespace morra::log
