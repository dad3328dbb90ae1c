/*
 * Converts between nanosecond counts and duration text. FormatDuration picks one unit below a
 * second and an hours-minutes-seconds form above, writing decimals through AppendFraction.
 * ParseDuration reads number-unit pairs, sums them in long double and rounds once at the end.
 */
#include "framework/util/humanize/duration.h"

#include <cstdint>
#include <limits>

namespace morra::humanize {

namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  // Example: v = 5012345600 with prec 9 gives 5, then frac 12345600 is written right to left as
  // 012345600 with leading zeros kept, and trimmed to "5.0123456".
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // The magnitude is taken in unsigned arithmetic, where negation is defined for every int64
  // value, including the most negative.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = -u;
  }
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "µs";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t hours = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t minutes = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  // Minutes are written whenever hours are, so two hours gives 2h0m0s rather than 2h0s.
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out += 'm';
  }
  AppendFraction(out, u, 9);
  out += 's';
  return out;
}

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return errors::Error("time: invalid duration \"" + original + "\""); };
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  long double total = 0;
  while (!text.empty()) {
    // Number: digits, optional fraction.
    size_t i = 0;
    long double value = 0;
    bool any_digit = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      any_digit = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
        any_digit = true;
      }
    }
    if (!any_digit) return invalid();
    text.remove_prefix(i);
    // Unit.
    size_t u = 0;
    while (u < text.size() && !(text[u] >= '0' && text[u] <= '9') && text[u] != '.') ++u;
    std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    long double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      scale = 1e3L;
    else if (unit == "ms")
      scale = 1e6L;
    else if (unit == "s")
      scale = 1e9L;
    else if (unit == "m")
      scale = 60e9L;
    else if (unit == "h")
      scale = 3600e9L;
    else
      return invalid();
    // Each part is checked against the int64 maximum as it is added; for example, "1.5h" adds 1.5
    // × 3600e9 = 5.4e12, which is ninety minutes.
    total += value * scale;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  // Rounds half up on the magnitude; the sign is applied once to the total, so "-1h30m" is minus
  // ninety minutes.
  int64_t ns = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace morra::humanize
