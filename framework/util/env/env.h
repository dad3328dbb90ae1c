// Environment settings. Every setting is read with Get (trimmed, with a
// default) unless its owner says it is read raw.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morra::env {

// The variable's value with surrounding white space removed; `def`
// (untrimmed) when that is empty or the variable is unset.
std::string Get(std::string_view name, std::string_view def);
// The first of `names` whose trimmed value is not empty; `def` if none is.
std::string Getter(std::string_view def, std::initializer_list<std::string_view> names);
// Getter("" , names) read as a decimal integer ("+"/"-" then digits, within
// the signed 64-bit range); `def` when empty or unreadable.
int64_t Integer(int64_t def, std::initializer_list<std::string_view> names);
// Sets the variable only when it is unset or empty (raw value); failures are ignored.
void Set(std::string_view name, std::string_view value);
// The raw value: untrimmed, empty when unset.
std::string Raw(std::string_view name);

// Truth values: after trimming "1", "t", "T", "TRUE", "true", "True" are on;
// everything else is off.
bool Truth(std::string_view text);
// Reads a decimal integer as Integer does; false when it does not read.
bool ParseInt64(std::string_view text, int64_t* out);
std::string_view Trim(std::string_view text);

}  // namespace morra::env
