// Durations as people write and read them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "framework/util/errors/errors.h"

namespace morra::humanize {

// "0s" for zero; below one second one number with "ns", "µs" or "ms" (1.5ms);
// otherwise hours with "h" when there are any, minutes with "m" when there
// are hours or minutes, then seconds with up to nine decimals and no
// trailing zeros (3.004s, 1m5s, 2h0m0s). Negative spans get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// One or more decimal numbers, each optionally fractional and followed by a
// unit "ns", "us" (or "µs"), "ms", "s", "m", "h" ('30s', '1h30m', '1.5h'),
// the whole optionally signed; "0" alone is zero.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace morra::humanize
