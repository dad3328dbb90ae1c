// The writer is hand-written: nlohmann's dump cannot write records in field
// order with their own member names, leave out empty members, write times
// and byte strings, apply the HTML escapes or format floats the way replies
// need. Reading uses nlohmann.
#include "framework/util/value/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "framework/util/value/utf8.h"

namespace morra::value {

using errors::Error;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Padded base64 in the standard alphabet: each three bytes become four characters, and a one- or
// two-byte tail gets "==" or "=". Example: "Ma" is 0x4D6100, whose 6-bit groups 19, 22, 4 give
// "TWE=".
void AppendBase64(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

void Newline(std::string& out, const JsonStyle& style, int depth) {
  // Without indent the output is compact; with it each element starts on its own line, one tab per
  // nesting level, so [1,2] becomes "[\n\t1,\n\t2\n]".
  if (!style.indent) return;
  out += '\n';
  out.append(static_cast<size_t>(depth), '\t');
}

// Map keys become texts: texts as they are, integers in decimal.
errors::Result<std::string> KeyText(const Value& key) {
  // The category is checked after Deref; example: integer key -5 becomes "-5", and any other
  // category makes the whole map fail.
  const Value& k = key.Deref();
  switch (k.category()) {
    case Category::kText:
      return k.AsText();
    case Category::kInt:
      return std::to_string(k.AsInt());
    case Category::kUint:
      return std::to_string(k.AsUint());
    default:
      return Error("json: unsupported type: map key");
  }
}

// Writes v recursively at the given nesting depth; the first error returns at once and leaves
// partial output, which AppendJson cuts back.
Error Write(std::string& out, const Value& v, const JsonStyle& style, int depth) {
  switch (v.category()) {
    case Category::kAbsent:
      out += "null";
      return Error();
    case Category::kReference: {
      const auto& target = v.AsReference();
      // A null reference prints as null; otherwise the referenced value is written in place at the
      // same depth.
      if (!target) {
        out += "null";
        return Error();
      }
      return Write(out, *target, style, depth);
    }
    case Category::kBool:
      out += v.AsBool() ? "true" : "false";
      return Error();
    case Category::kInt:
      out += std::to_string(v.AsInt());
      return Error();
    case Category::kUint:
      out += std::to_string(v.AsUint());
      return Error();
    case Category::kFloat: {
      double d = v.AsFloat();
      // JSON has no spelling for NaN or infinity, so these are errors rather than output.
      if (std::isnan(d) || std::isinf(d)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "json: unsupported value: %s",
                      std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
        return Error(buf);
      }
      out += FormatJsonFloat(d, v.bits());
      return Error();
    }
    case Category::kText:
      AppendJsonString(out, v.AsText(), style.escape_html);
      return Error();
    // Byte strings are written as quoted base64 of the raw bytes.
    case Category::kBytes:
      out += '"';
      AppendBase64(out, v.AsText());
      out += '"';
      return Error();
    case Category::kTime:
      out += '"';
      out += FormatRfc3339(v.AsTime());
      out += '"';
      return Error();
    case Category::kList: {
      const auto& items = v.AsList();
      if (items.empty()) {
        out += "[]";
        return Error();
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        Newline(out, style, depth + 1);
        if (Error err = Write(out, items[i], style, depth + 1)) return err;
      }
      Newline(out, style, depth);
      out += ']';
      return Error();
    }
    case Category::kMap: {
      const auto& entries = v.AsMap();
      // Keys are converted before sorting, so order follows their text: integer keys 10 and 9 come
      // out as "10" then "9". stable_sort keeps map order between keys with equal text, such as
      // the integer 1 and the text "1".
      std::vector<std::pair<std::string, const Value*>> sorted;
      sorted.reserve(entries.size());
      for (const auto& [key, val] : entries) {
        auto text = KeyText(key);
        if (!text.ok()) return text.error();
        sorted.emplace_back(std::move(*text), &val);
      }
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      if (sorted.empty()) {
        out += "{}";
        return Error();
      }
      out += '{';
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += ',';
        Newline(out, style, depth + 1);
        AppendJsonString(out, sorted[i].first, style.escape_html);
        out += style.indent ? ": " : ":";
        if (Error err = Write(out, *sorted[i].second, style, depth + 1)) return err;
      }
      Newline(out, style, depth);
      out += '}';
      return Error();
    }
    case Category::kRecord: {
      bool any = false;
      out += '{';
      for (const auto& field : v.AsRecord()) {
        static const Value kAbsent;
        // A field whose value pointer is null is treated as an absent value, written as null when
        // it is not omitted.
        const Value& fv = field.value ? *field.value : kAbsent;
        if (field.omit_empty && fv.IsEmpty()) continue;
        if (any) out += ',';
        any = true;
        Newline(out, style, depth + 1);
        AppendJsonString(out, field.json_name, style.escape_html);
        out += style.indent ? ": " : ":";
        if (Error err = Write(out, fv, style, depth + 1)) return err;
      }
      // When every field was omitted the result is "{}" with no line break inside.
      if (any) Newline(out, style, depth);
      out += '}';
      return Error();
    }
  }
  // Reached only for a category outside the cases above.
  return Error("json: unsupported value");
}

// Converts a parsed nlohmann tree into a Value, keeping array order and the object's iteration
// order.
Value FromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Unsigned numbers that fit int64 become Int, so 5 reads the same however the parser tagged
      // it; only values above INT64_MAX stay Uint.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(FromNlohmann(e));
      return Value::MakeList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Value::Map entries;
      entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        entries.emplace_back(Value(it.key()), FromNlohmann(it.value()));
      }
      return Value::MakeMap(std::move(entries));
    }
    // Any other tag, such as a discarded value, becomes an absent value.
    default:
      return Value();
  }
}

}  // namespace

// Writes s as a quoted JSON string, byte by byte for ASCII and sequence by sequence otherwise.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          if (escape_html) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidUtf8Length(s.substr(i));
    // A zero length means no valid sequence starts here; one replacement character per bad byte
    // keeps the output valid UTF-8, and scanning resumes at the next byte.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break some script parsers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The 0xFE mask above matches A8 and A9 alike; the last byte picks which escape is written.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Writes the shortest text that reads back to the same number: fixed-point from 1e-6 up to 1e21,
// scientific outside that range. Example: 0.5 gives "0.5" and 1e21 gives "1e+21". With bits 32 the
// value is shortened as a float, so a float 0.1 prints "0.1" rather than the longer expansion of
// its double form.
std::string FormatJsonFloat(double v, int bits) {
  char buf[64];
  double abs = std::fabs(v);
  // Zero is excluded from the small range so it prints in fixed form as "0".
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto fmt = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  }
  return std::string(buf, r.ptr);
}

// Writes t as an RFC 3339 timestamp in its own offset: the offset is added to the seconds before
// gmtime_r, so the fields show local wall time.
std::string FormatRfc3339(const Time& t) {
  using namespace std::chrono;
  auto since = t.instant.time_since_epoch();
  int64_t ns = duration_cast<nanoseconds>(since).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so negative instants are floored here. Example: -1.5 s gives
  // secs -1 and frac -500000000, which become -2 and 500000000 and print 1969-12-31T23:59:58.5Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t shifted = static_cast<std::time_t>(secs + t.utc_offset_seconds);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    // The fraction keeps up to nine digits with trailing zeros trimmed: 500000000 becomes "5" and
    // 120000000 becomes "12".
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (t.utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Example: -19800 seconds prints "-05:30"; any leftover seconds of the offset are not shown.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

Error AppendJson(std::string& out, const Value& v, JsonStyle style) {
  // Remembering the length lets a failed write be undone, so out is unchanged on error instead of
  // holding a partial value.
  size_t mark = out.size();
  Error err = Write(out, v, style, 0);
  if (err) out.resize(mark);
  return err;
}

errors::Result<std::string> ToJson(const Value& v, JsonStyle style) {
  std::string out;
  if (Error err = AppendJson(out, v, style)) return err;
  return out;
}

errors::Result<Value> ParseJson(std::string_view text) {
  // The non-throwing parse marks bad input as discarded instead of raising; the parser's error
  // detail is not kept.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("invalid JSON input");
  return FromNlohmann(j);
}

}  // namespace morra::value
