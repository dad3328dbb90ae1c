// Timestamp text shared by the loggers (internal to this package).
#pragma once

#include <ctime>
#include <string>

namespace morra::log::detail {

// Appends value in decimal, zero-padded to at least `width` digits. The
// loggers write their timestamp digits with this instead of a general
// formatter, so no allocation happens beyond the line buffer.
void Itoa(std::string& out, int value, int width);

// Appends the local time of t as "YYYY-MM-DD hh:mm:ss" (at least four digits
// of year, two of every other field).
void AppendDateTime(std::string& out, std::time_t t);

}  // namespace morra::log::detail
