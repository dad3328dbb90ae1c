/*
 * Checks the JSON writer and reader against exact expected text: record member order, omitted
 * members, map key order, scalars, string escapes, float forms, times and parsing. The Compact and
 * Indented helpers turn a failed ToJson into a test failure plus an empty string, so every case
 * compares plain text.
 */
#include "framework/util/value/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morra::value {
namespace {

std::string Compact(const Value& v) {
  auto r = ToJson(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

std::string Indented(const Value& v) {
  auto r = ToJson(v, JsonStyle{.indent = true});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

// The declared names ("ID") differ from the JSON names ("id"), so the expected text shows that the
// writer uses the JSON names.
Value StateRecord() {
  return RecordBuilder()
      .Add("ID", "id", "host")
      .Add("Uptime", "uptime", "1m5s")
      .Add("Gateway", "gateway", RecordBuilder().Add("Accepting", "accepting", int32_t{1}).Build())
      .Build();
}

TEST(JsonTest, RecordsKeepFieldOrderUnderTheirJsonNames) {
  EXPECT_EQ(Compact(StateRecord()), R"({"id":"host","uptime":"1m5s","gateway":{"accepting":1}})");
  EXPECT_EQ(Indented(StateRecord()),
            "{\n\t\"id\": \"host\",\n\t\"uptime\": \"1m5s\",\n\t\"gateway\": {\n\t\t\"accepting\": "
            "1\n\t}\n}");
}

TEST(JsonTest, OmitEmptyMembersAreLeftOut) {
  // Code is added with Add, so its zero is still written; only the two AddOmitEmpty members, both
  // empty, are dropped.
  Value reply = RecordBuilder()
                    .Add("Code", "code", 0)
                    .AddOmitEmpty("Data", "data", Value())
                    .AddOmitEmpty("Message", "message", "")
                    .Build();
  EXPECT_EQ(Compact(reply), R"({"code":0})");
  EXPECT_EQ(Compact(RecordBuilder().AddOmitEmpty("A", "a", Value()).Build()), "{}");
}

TEST(JsonTest, MapsAreSortedByKeyText) {
  Value m = Value::MakeMap({{Value("b"), Value(2)}, {Value("a"), Value(1)}, {Value("c"), Value()}});
  EXPECT_EQ(Compact(m), R"({"a":1,"b":2,"c":null})");
  Value ints = Value::MakeMap({{Value(10), Value(true)}, {Value(9), Value(false)}});
  // Keys are ordered as text, so "10" sorts before "9", and integer keys are written as quoted
  // strings.
  EXPECT_EQ(Compact(ints), R"({"10":true,"9":false})");
  // A boolean key makes the whole write fail.
  EXPECT_FALSE(ToJson(Value::MakeMap({{Value(true), Value(1)}})).ok());
}

TEST(JsonTest, EmptyContainersAndScalars) {
  EXPECT_EQ(Indented(Value::MakeList({})), "[]");
  EXPECT_EQ(Indented(Value::MakeMap({})), "{}");
  EXPECT_EQ(Indented(Value::MakeList({Value("a"), Value("b")})), "[\n\t\"a\",\n\t\"b\"\n]");
  EXPECT_EQ(Compact(Value(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(Compact(Value(int8_t{-42})), "-42");
  // "hi!" is three bytes, exactly one base64 group, so there is no padding.
  EXPECT_EQ(Compact(Value::Bytes("hi!")), R"("aGkh")");
  // A reference is written as its target, and a null reference as null.
  EXPECT_EQ(Compact(Value::Reference(std::make_shared<const Value>("x"))), R"("x")");
  EXPECT_EQ(Compact(Value::Reference(nullptr)), "null");
}

TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ok \xff end", "\"ok \xEF\xBF\xBD end\""},
      {"\xC3\x28", "\"\xEF\xBF\xBD(\""},                             // bad continuation
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"日本", "\"日本\""},
  };
  // As the expected texts show, invalid bytes are replaced one at a time. In \xC3\x28 only the
  // lead byte is bad, so "(" survives. In the encoded surrogate \xED\xA0\x80 each of the three
  // bytes becomes its own U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(Compact(Value(c.in)), c.want) << c.in;
  std::string raw;
  AppendJsonString(raw, "<&>", /*escape_html=*/false);
  EXPECT_EQ(raw, R"("<&>")");
}

TEST(JsonTest, FloatsInTheirShortestExactForm) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(0.25), "0.25"},  {Value(1e6), "1000000"}, {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"}, {Value(1e-7), "1e-07"},  {Value(0.000001), "0.000001"},
      {Value(0.1f), "0.1"},   {Value(-2.5), "-2.5"},   {Value(0.0), "0"},
  };
  // 0.1f is stored widened to a double with bits 32, yet it writes as "0.1", because the shortest
  // form is taken for the float. 1e20 stays plain while 1e21 switches to exponent form, and 1e-6
  // stays plain while 1e-7 becomes "1e-07".
  for (const auto& c : cases) EXPECT_EQ(Compact(c.v), c.want);
  auto nan = ToJson(Value(std::nan("")));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
  // Infinity nested inside a list fails as well.
  EXPECT_FALSE(ToJson(Value::MakeList({Value(std::numeric_limits<double>::infinity())})).ok());
}

TEST(JsonTest, TimesAsRfc3339) {
  using namespace std::chrono;
  // The 500 ms part writes as ".5", with trailing fraction zeros dropped.
  sys_time<nanoseconds> instant = sys_days{2025y / 3 / 19} + 14h + 2min + 3s + 500ms;
  Time utc{time_point_cast<system_clock::duration>(instant), 0, "UTC"};
  EXPECT_EQ(Compact(Value(utc)), R"("2025-03-19T14:02:03.5Z")");
  // The same instant with an offset of +8 hours moves the wall clock to 22:02 and ends in +08:00
  // instead of Z.
  Time east{utc.instant, 8 * 3600, "CST"};
  EXPECT_EQ(Compact(Value(east)), R"("2025-03-19T22:02:03.5+08:00")");
  // An offset of -5:30 from midnight UTC on 1 January lands on the previous day and year. An empty
  // zone name still prints the offset.
  Time west{time_point_cast<system_clock::duration>(sys_days{2025y / 1 / 1} + 0h),
            -(5 * 3600 + 1800), ""};
  EXPECT_EQ(FormatRfc3339(west), "2024-12-31T18:30:00-05:30");
}

TEST(JsonTest, ParsesJsonIntoValues) {
  auto r =
      ParseJson(R"({"code": 0, "big": 18446744073709551615, "f": 1.5, "list": [true, null, "x"]})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->category(), Category::kMap);
  int seen = 0;
  // Map entries have no fixed order, so each member is found by its key, and seen confirms that
  // all four were checked.
  for (const auto& [k, v] : r->AsMap()) {
    if (k.AsText() == "code") {
      EXPECT_EQ(v.AsInt(), 0);
      ++seen;
    }
    if (k.AsText() == "big") {
      EXPECT_EQ(v.AsUint(), 18446744073709551615ULL);
      ++seen;
    }
    if (k.AsText() == "f") {
      EXPECT_EQ(v.AsFloat(), 1.5);
      ++seen;
    }
    if (k.AsText() == "list") {
      ++seen;
      ASSERT_EQ(v.AsList().size(), 3u);
      EXPECT_TRUE(v.AsList()[0].AsBool());
      EXPECT_TRUE(v.AsList()[1].IsAbsent());
    }
  }
  EXPECT_EQ(seen, 4);
  EXPECT_FALSE(ParseJson("{bad").ok());
  // Text after the first JSON value is rejected.
  EXPECT_FALSE(ParseJson("1 2").ok());
}

}  // namespace
}  // namespace morra::value
