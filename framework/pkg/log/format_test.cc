/*
 * Tests compare formatted text with expected strings, one table of Case pairs per test. The tables
 * cover each verb family, then the %! markers that replace exceptions, appending to an existing
 * buffer, and Sprint's space-joined default forms. Every case in a table is checked, so one run
 * reports all mismatches.
 */
#include "framework/pkg/log/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace morra::log {
namespace {

struct Case {
  std::string got;
  std::string want;
};

TEST(FormatTest, Verbs) {
  // The tests expect `none` to format as <nil> under %v and as %!s(<nil>) under %s. AppendArg
  // gives that only for a failure whose message is empty.
  errors::Error failure("disk full");
  errors::Error none;
  std::string text = "abc";
  const Case cases[] = {
      // Text and failures.
      {Sprintf("%s|%v", text, "lit"), "abc|lit"},
      {Sprintf("err: %s", failure), "err: disk full"},
      {Sprintf("err: %v", failure), "err: disk full"},
      {Sprintf("err: %v", none), "err: <nil>"},
      {Sprintf("err: %s", none), "err: %!s(<nil>)"},
      {Sprintf("[%5s][%-5s][%.2s]", "ab", "ab", "abcdef"), "[   ab][ab   ][ab]"},
      {Sprintf("[%.1s][%3s]", "éx", "é"), "[é][  é]"},
      {Sprintf("%q", "a\"b\n\x01é"), "\"a\\\"b\\n\\x01é\""},
      {Sprintf("%x %X % x", "hi", "hi", "hi"), "6869 6869 68 69"},
      // Integers.
      {Sprintf("%d %v %d", 42, -7, uint64_t{18446744073709551615u}), "42 -7 18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 42, 42),
       "[   42][42   ][-0042][+42][ 42]"},
      {Sprintf("%.3d|%8.3d", 7, -7), "007|    -007"},
      {Sprintf("%x %X %#x %o %#o %b", 255, 255, 255, 8, 8, 5), "ff FF 0xff 10 010 101"},
      {Sprintf("%c%c", 'h', 0x4E16), "h世"},
      {Sprintf("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
      // Floats.
      {Sprintf("%f %.2f %8.3f %e", 3.14159, 3.14159, -2.5, 1234.5),
       "3.141590 3.14   -2.500 1.234500e+03"},
      {Sprintf("%v %v %v %v", 0.1, 3.0, 1e6, 123456.0), "0.1 3 1e+06 123456"},
      {Sprintf("%v %v %v %v %v %v", 100.25, 0.0, 120.0, 0.00012, -0.5, 999999.5),
       "100.25 0 120 0.00012 -0.5 999999.5"},
      {Sprintf("%v %v %g", 1e-05, 0.0001, 1234567.0), "1e-05 0.0001 1.234567e+06"},
      {Sprintf("%.3g %G", 1234.5678, 1e-7), "1.23e+03 1E-07"},
      {Sprintf("%v %f %v", std::nan(""), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity()),
       "NaN +Inf -Inf"},
      {Sprintf("[%6v][%-6v][%06v]", 1.5, 1.5, -1.5), "[   1.5][1.5   ][-001.5]"},
      // Booleans and pointers.
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%v %p", static_cast<const void*>(nullptr), static_cast<const void*>(nullptr)),
       "<nil> 0x0"},
      {Sprintf("%p", reinterpret_cast<const void*>(0x1f)), "0x1f"},
      // Percent and literal text.
      {Sprintf("100%% done"), "100% done"},
      {Sprintf("no verbs"), "no verbs"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every failing case is reported, not just the first.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Each case checks the marker text that stands in for an error: a wrong kind, an unknown verb, a
// null C string, missing or extra arguments, no verb, and a bad width or precision.
TEST(FormatTest, ProblemsShowInTheText) {
  const Case cases[] = {
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%d", errors::Error("boom")), "%!d(error=boom)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%s|%v", static_cast<const char*>(nullptr), static_cast<char*>(nullptr)),
       "%!s(pointer=<nil>)|<nil>"},
      {Sprintf("a %s b %d"), "a %!s(MISSING) b %!d(MISSING)"},
      {Sprintf("%s %d", "x"), "x %!d(MISSING)"},
      {Sprintf("hi", 5, "x"), "hi%!(EXTRA int=5, string=x)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%*d", "w", 5), "%!(BADWIDTH)5"},
      {Sprintf("%99999999d", 5), "%!(BADWIDTH)5"},
      {Sprintf("%.*d", -1, 5), "%!(BADPREC)5"},
      {Sprintf("%é", 5), "%!é(int=5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, AppendKeepsWhatIsThere) {
  std::string out = "head ";
  // Arguments are built directly with MakeFormatArg, as a logger reusing a buffer would pass them.
  const FormatArg args[] = {MakeFormatArg(7), MakeFormatArg(std::string_view("x"))};
  AppendSprintf(out, "%d-%s", args);
  EXPECT_EQ(out, "head 7-x");
}

TEST(FormatTest, SprintJoinsDefaultForms) {
  // Sprint with no arguments returns an empty string without calling SprintArgs.
  EXPECT_EQ(Sprint("a", 1, 2.5, true, errors::Error("bad")), "a 1 2.5 true bad");
  EXPECT_EQ(Sprint(), "");
}

}  // namespace
}  // namespace morra::log
