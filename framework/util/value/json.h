// JSON for values. Writing: compact, or indented with one tab per level and
// ": " after keys; records in field order under their JSON names; maps sorted
// by key text; times as RFC 3339 with up to nine fractional digits; byte
// strings as base64; "<", ">", "&" as \u003c \u003e \u0026 and U+2028/U+2029
// escaped; invalid UTF-8 replaced by U+FFFD; floats in the shortest form that
// reads back exactly (exponent form below 1e-6 and from 1e21, as "1e-07"
// and "1e+21").
// Reading: one JSON text into a value (objects become maps, numbers become
// signed or unsigned 64-bit integers when integral, else 64-bit floats).
#pragma once

#include <string>
#include <string_view>

#include "framework/util/errors/errors.h"
#include "framework/util/value/value.h"

namespace morra::value {

struct JsonStyle {
  bool indent = false;  // one tab per level
  bool escape_html = true;
};

// Appends the JSON text of v to out. Fails only on a float that is NaN or
// infinite ("json: unsupported value: NaN").
errors::Error AppendJson(std::string& out, const Value& v, JsonStyle style = {});
errors::Result<std::string> ToJson(const Value& v, JsonStyle style = {});

// Appends a JSON string literal for text (with the escapes above).
void AppendJsonString(std::string& out, std::string_view text, bool escape_html = true);

// The shortest decimal text that reads back as the same double, in the form
// JSON writers use: plain notation, exponent below 1e-6 or from 1e21 ("1e-07",
// "1e+21"). `bits` 32 rounds as a float first.
std::string FormatJsonFloat(double v, int bits = 64);

// RFC 3339 with up to nine fractional digits and the zone offset ("Z" at 0).
std::string FormatRfc3339(const Time& t);

errors::Result<Value> ParseJson(std::string_view text);

}  // namespace morra::value
