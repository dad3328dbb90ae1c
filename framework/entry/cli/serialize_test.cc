/*
 * Checks the rendered text of scalars, JSON fallbacks, tables of records and of lists, single
 * cells, map lines and the bordered-table helpers. Each case builds Values with MakeList, MakeMap
 * or RecordBuilder and compares the exact output.
 */
#include "framework/entry/cli/serialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morra::cli {
namespace {

using value::RecordBuilder;
using value::Value;

// A failed render reports its error and returns "", so the case also fails on the text comparison.
std::string render(const Value& v) {
  auto r = serialize(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

Value list(Value::List items) { return Value::MakeList(std::move(items)); }

Value person(const std::string& name, int32_t age) {
  // The table heading upper-cases the field names to NAME and AGE, while the JSON keys are name
  // and age.
  return RecordBuilder().Add("Name", "name", name).Add("Age", "age", age).Build();
}

TEST(SerializeTest, Scalars) {
  struct Case {
    Value v;
    std::string want;
  };
  std::vector<Case> cases = {
      {Value(int32_t{-42}), "-42"},
      {Value(uint8_t{200}), "200"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(0.25), "0.25"},
      {Value(1e6), "1000000"},
      {Value(1e21), "1000000000000000000000"},
      {Value(0.1f), "0.10000000149011612"},
      {Value(1.5e-7), "0.00000015"},
      {Value(std::nan("")), "NaN"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value("text <&> as is"), "text <&> as is"},
      {Value::Bytes("raw\x01"), "raw\x01"},
      {Value(true), "true"},
      {Value::Reference(std::make_shared<const Value>(int32_t{5})), "5"},
  };
  // Floats here go through the plain fixed form, so 1e21 is written out in full.
  for (const auto& c : cases) EXPECT_EQ(render(c.v), c.want);
}

TEST(SerializeTest, JsonForms) {
  EXPECT_EQ(render(list({})), "[]");
  // Strings use tab indentation, and "<" is escaped because of escape_html.
  EXPECT_EQ(render(list({"a", "b<"})), "[\n\t\"a\",\n\t\"b\\u003c\"\n]");
  EXPECT_EQ(render(list({true, false})), "[\n\ttrue,\n\tfalse\n]");
  EXPECT_EQ(render(person("bob", 3)), "{\n\t\"name\": \"bob\",\n\t\"age\": 3\n}");
  // A text among records: not a table.
  EXPECT_EQ(render(list({"x", person("bob", 3)})),
            "[\n\t\"x\",\n\t{\n\t\t\"name\": \"bob\",\n\t\t\"age\": 3\n\t}\n]");
  // A list of lists with a map element: JSON.
  Value map = Value::MakeMap({{Value("k"), Value(int32_t{1})}});
  EXPECT_EQ(render(list({list({"a", map})})),
            "[\n\t[\n\t\t\"a\",\n\t\t{\n\t\t\t\"k\": 1\n\t\t}\n\t]\n]");
  // Mixed lists and scalars: JSON.
  EXPECT_EQ(render(list({list({int32_t{1}}), int32_t{2}})), "[\n\t[\n\t\t1\n\t],\n\t2\n]");
  // A NaN inside JSON is the JSON writer's failure.
  auto failed = serialize(list({true, std::nan("")}));
  // A list of scalars goes straight to the JSON writer, and the NaN makes that writer fail.
  EXPECT_FALSE(failed.ok());
}

TEST(SerializeTest, TableOfRecords) {
  EXPECT_EQ(render(list({person("name", 4), person("bob", 3), person("alice", 12)})),
            "+-------+-----+\n"
            "| NAME  | AGE |\n"
            "+-------+-----+\n"
            "| name  | 4   |\n"
            "| bob   | 3   |\n"
            "| alice | 12  |\n"
            "+-------+-----+\n");

  Value tagged = RecordBuilder()
                     .AddTagged("HostName", "host", "Host", "a")
                     .Add("Port", "port", int32_t{80})
                     .AddTagged("Note", "note", "", "n")
                     .Build();
  // Host comes from its display tag, PORT from the upper-cased name, and the empty tag gives a
  // blank heading one column wide.
  EXPECT_EQ(render(list({tagged})),
            "+------+------+---+\n"
            "| Host | PORT |   |\n"
            "+------+------+---+\n"
            "| a    | 80   | n |\n"
            "+------+------+---+\n");
}

TEST(SerializeTest, TableOfLists) {
  // Wide characters stay aligned; floats show two decimals; absent is <nil>.
  Value rows = list({
      list({"name", "score", "note"}),
      list({"中文", 1.5, Value()}),
      list({"x", int32_t{-3}}),
  });
  // The first row fixes three columns. The short last row gets a blank cell, and 中文 counts four
  // columns, as wide as "name".
  EXPECT_EQ(render(rows),
            "+------+-------+-------+\n"
            "| name | score | note  |\n"
            "+------+-------+-------+\n"
            "| 中文 | 1.50  | <nil> |\n"
            "| x    | -3    |       |\n"
            "+------+-------+-------+\n");

  // A byte string row counts as a list of bytes.
  EXPECT_EQ(render(list({Value::Bytes("AB")})),
            "+----+----+\n| 65 | 66 |\n+----+----+\n+----+----+\n");
}

TEST(SerializeTest, OneCellRowsAreMeasuredToo) {
  Value one = RecordBuilder().Add("Name", "name", "a long name").Build();
  // The column is as wide as "a long name", 11 columns, not just the heading.
  EXPECT_EQ(render(list({one})),
            "+-------------+\n"
            "| NAME        |\n"
            "+-------------+\n"
            "| a long name |\n"
            "+-------------+\n");
}

TEST(SerializeTest, Cells) {
  value::Time t;
  // The instant plus an eight-hour offset renders as 14:05:09 local time.
  t.instant = std::chrono::system_clock::time_point(std::chrono::seconds(1742364309));
  t.utc_offset_seconds = 8 * 3600;
  struct Case {
    Value v;
    std::string want;
  };
  std::vector<Case> cases = {
      {Value(3.14159), "3.14"},          {Value(2.0), "2.00"}, {Value(2.5f), "2.50"},
      {Value(t), "2025-03-19 14:05:09"}, {Value(), "<nil>"},   {Value(false), "false"},
      {Value(int64_t{-7}), "-7"},        {Value("文"), "文"},  {Value::Reference(nullptr), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(toString(c.v), c.want);
  // A list inside a cell is written as compact JSON.
  EXPECT_EQ(toString(list({int32_t{1}, int32_t{2}})), "[1,2]");
}

TEST(SerializeTest, Maps) {
  Value m = Value::MakeMap({
      {Value("a"), Value(int32_t{1})},
      {Value("longer"), Value(1e6)},
      {Value("中"), Value(1.5e-7)},
      {Value("n"), Value(123456.0)},
      {Value("f32"), Value(0.1f)},
  });
  std::string got = render(m);
  // Lines come in no fixed order; compare them as a set.
  std::vector<std::string> lines;
  // Every line ends with '\n', so the last find stops the loop at the end of the text.
  for (size_t start = 0; start < got.size();) {
    size_t nl = got.find('\n', start);
    lines.push_back(got.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  // Each key is padded to 10, the widest key "longer" plus four. Floats use the default form: 1e6
  // is "1e+06", 123456 stays fixed, and 0.1f prints "0.1" as a 32-bit value.
  std::vector<std::string> want = {
      "a          1",      "f32        0.1",      "longer     1e+06",
      "n          123456", "中          1.5e-07",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);

  // An empty map yields no lines at all.
  EXPECT_EQ(render(Value::MakeMap({})), "");
  EXPECT_EQ(render(Value::MakeMap({{Value("p"), person("bob", 3)}})),
            "{\n\t\"p\": {\n\t\t\"name\": \"bob\",\n\t\t\"age\": 3\n\t}\n}");
  // Equal key texts make one line.
  EXPECT_EQ(render(Value::MakeMap({{Value(int32_t{1}), Value("x")}, {Value("1"), Value("y")}})),
            "1     y\n");
}

TEST(SerializeTest, PrintArrayAndBorder) {
  std::string border;
  printBorder(border, {4, 3});
  EXPECT_EQ(border, "+------+-----+\n");
  // A single row is the heading, so a border follows it and another closes the table.
  EXPECT_EQ(printArray({{"NAME", "AGE"}}),
            "+------+-----+\n| NAME | AGE |\n+------+-----+\n+------+-----+\n");
  // With no rows there are no columns, so each of the two borders is just "+".
  EXPECT_EQ(printArray({}), "+\n+\n");
}

}  // namespace
}  // namespace morra::cli
