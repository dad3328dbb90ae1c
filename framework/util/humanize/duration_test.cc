/*
 * Table tests for FormatDuration and ParseDuration, with nanosecond counts built from the unit
 * constants below.
 */
#include "framework/util/humanize/duration.h"

#include <gtest/gtest.h>

namespace morra::humanize {
namespace {

using std::chrono::nanoseconds;
// Nanoseconds per millisecond, second, minute and hour, used to write the expected values.
constexpr int64_t kMs = 1000000, kS = 1000000000, kM = 60 * kS, kH = 60 * kM;

TEST(DurationTest, FormatsAsDurationText) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {kS, "1s"},
      {3004 * kMs, "3.004s"},
      {kM + 5 * kS, "1m5s"},
      {5 * kS + 12345600, "5.0123456s"},
      {2 * kH, "2h0m0s"},
      {72 * kH + 3 * kM + kS / 2, "72h3m0.5s"},
      {kH + 1, "1h0m0.000000001s"},
      {-1500 * kMs, "-1.5s"},
  };
  // The input count is streamed into failures to identify the row.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(DurationTest, ParsesDurationSettings) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"30s", 30 * kS},  {"10m", 10 * kM},     {"1h30m", kH + 30 * kM},
      {"1.5h", 90 * kM}, {"250ms", 250 * kMs}, {"3us", 3000},
      {"3µs", 3000},     {"7ns", 7},           {"0", 0},
      {"-2s", -2 * kS},  {"+1m", kM},          {".5s", kS / 2},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want) << c.text;
  }
  // Rejected inputs: empty text, no number, a number without a unit, an unknown unit, a lone unit,
  // a unit inside a number, a lone sign and a sign in the middle.
  for (const char* bad : {"", "soon", "10", "1d", "s", "1.s5", "-", "1h-5m"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace morra::humanize
