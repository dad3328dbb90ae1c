/*
 * Reads process environment variables as settings. Raw fetches the value; Get trims it and falls
 * back to a default; Getter tries several names in order; Integer parses the first non-empty one
 * as a signed 64-bit decimal. Set fills a variable only when its raw value is unset or empty, and
 * Truth maps trimmed text to a boolean.
 */
#include "framework/util/env/env.h"

#include <cstdlib>
#include <limits>

namespace morra::env {

std::string_view Trim(std::string_view text) {
  // White space as Unicode defines it in the ASCII range, plus NEL and NBSP
  // are not expected in settings; ASCII space, tab, CR, LF, VT, FF suffice.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string Raw(std::string_view name) {
  // getenv needs a NUL-terminated name, so the view is first copied into a string.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string Get(std::string_view name, std::string_view def) {
  std::string raw = Raw(name);
  // trimmed points into raw, which stays alive until the return copies it.
  std::string_view trimmed = Trim(raw);
  if (trimmed.empty()) return std::string(def);
  return std::string(trimmed);
}

std::string Getter(std::string_view def, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    // Get with an empty default returns empty for unset or blank names, so the loop moves on past
    // them.
    std::string v = Get(name, "");
    if (!v.empty()) return v;
  }
  return std::string(def);
}

bool ParseInt64(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Accumulate as a negative number so that INT64_MIN reads.
  int64_t acc = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Rejects a digit before multiplying when acc*10-digit would fall below INT64_MIN. Division
    // truncates toward zero, so with acc at -922337203685477580, digit 8 gives a bound of
    // -922337203685477580 and is accepted, reaching INT64_MIN. Digit 9 gives -922337203685477579
    // and is rejected.
    if (acc < (kMin + digit) / 10) return false;
    acc = acc * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" fails here instead of
    // overflowing on negation.
    if (acc == kMin) return false;
    acc = -acc;
  }
  *out = acc;
  return true;
}

int64_t Integer(int64_t def, std::initializer_list<std::string_view> names) {
  // Only the first non-empty name is parsed. If it does not read, later names are not tried and
  // def is returned.
  std::string text = Getter("", names);
  int64_t v = 0;
  if (!ParseInt64(text, &v)) return def;
  return v;
}

void Set(std::string_view name, std::string_view value) {
  std::string key(name);
  const char* current = std::getenv(key.c_str());
  // Only the raw value counts: a variable holding just spaces is kept, even though Get would treat
  // it as empty.
  if (current != nullptr && current[0] != '\0') return;
  setenv(key.c_str(), std::string(value).c_str(), 1);
}

bool Truth(std::string_view text) {
  text = Trim(text);
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

}  // namespace morra::env
