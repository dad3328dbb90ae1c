/*
 * Table-driven tests for settings loading, path joining, the dated recording directory,
 * call-detail and integer parsing, ASR request and response JSON, and spool directory creation.
 * Environment variables are set through SetEnv and unset again afterwards, so each case starts
 * from defaults. Servers are built from a Settings value and a clock. The spool test uses a
 * FakeClock that it advances to move from day to day.
 */
#include <gtest/gtest.h>

#include <limits>

#include "framework/util/value/json.h"
#include "server/server.h"
#include "server/servertest.h"

namespace morra::server {
namespace {

TEST(Settings, TrimmedLookupsDefaultsAndTruthValues) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    // A pointer to the member picks which flag a case checks, so one loop covers all four
    // switches.
    bool Settings::*flag;
    bool want;
  } switches[] = {
      {"TELV_ENABLE_NOANSWER_TTS_ANALYSE", " true ", &Settings::enable_noanswer_analyse, true},
      {"TELV_ENABLE_NOANSWER_TTS_ANALYSE", "yes", &Settings::enable_noanswer_analyse, false},
      {"TELV_ENABLE_NOANSWER_TTS_ANALYSE", "on", &Settings::enable_noanswer_analyse, false},
      {"TELV_ENABLE_NOANSWER_TTS_ANALYSE", "tRUE", &Settings::enable_noanswer_analyse, false},
      {"TELV_ENABLE_NOANSWER_TTS_ANALYSE", nullptr, &Settings::enable_noanswer_analyse, false},
      {"TELV_SWAP_RECORDING_LEG", "1", &Settings::swap_recording_leg, true},
      {"TELV_SWAP_RECORDING_LEG", "T", &Settings::swap_recording_leg, true},
      {"TELV_MULTIPLE_CHANNEL_RECORDING", "True", &Settings::multiple_channel_recording, true},
      {"TELV_MULTIPLE_CHANNEL_RECORDING", "0", &Settings::multiple_channel_recording, false},
      {"TELV_ENABLE_SKIP_MULUT_RECORDING", "t", &Settings::enable_skip_multi_recording, true},
  };
  for (const auto& c : switches) {
    SetEnv(c.name, c.value);
    EXPECT_EQ(Settings::FromEnvironment().*c.flag, c.want)
        << c.name << "=" << (c.value ? c.value : "unset");
    // Unsetting the variable after each case lets the next case and later tests see the default.
    SetEnv(c.name, nullptr);
  }

  // Values are trimmed before use. A blank value falls back to its default just like an unset one,
  // and tabs and line feeds are stripped as well.
  SetEnv("TELV_STANDARD_RECORD_SUFFIX", "   ");
  SetEnv("TELV_OUTGOING_RECORD_SUFFIX", " -o.wav ");
  SetEnv("TELV_HTML_BASE_DIR", nullptr);
  SetEnv("TELV_DUSKA_ADDRESS", "\t10.0.0.1:81\n");
  Settings s = Settings::FromEnvironment();
  EXPECT_EQ(s.standard_record_suffix, "-out.wav");
  EXPECT_EQ(s.outgoing_record_suffix, "-o.wav");
  EXPECT_EQ(s.html_base_dir, "/data/telvanta/html");
  EXPECT_EQ(s.duska_address, "10.0.0.1:81");
}

// JoinPath skips empty elements and cleans the result. "." and doubled slashes vanish, and ".."
// above the root is dropped while a leading relative ".." is kept. A relative path that cleans to
// nothing becomes ".", but all-empty elements give "".
TEST(Paths, JoinAndClean) {
  struct Case {
    std::initializer_list<std::string_view> elements;
    std::string want;
  } cases[] = {
      {{"/data/telvanta/html", "web", "runtime", "b01", "20250319"},
       "/data/telvanta/html/web/runtime/b01/20250319"},
      {{"/data/html/", "web", "runtime", "", "20250319"}, "/data/html/web/runtime/20250319"},
      {{"/data//html/./x/../", "web"}, "/data/html/web"},
      {{"/..", "a"}, "/a"},
      {{"a", "../../b"}, "../b"},
      {{"", ""}, ""},
      {{"a", ".."}, "."},
      {{"/data/telvanta/pbx/spool/monitor/", "2025/03/19"},
       "/data/telvanta/pbx/spool/monitor/2025/03/19"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.elements), c.want);
}

TEST(Paths, RecordingTempDirFollowsBranchAndZone) {
  Settings settings;
  settings.html_base_dir = "/data/telvanta/html";
  Server s(settings, cron::SystemClock());
  const auto t =
      std::chrono::system_clock::time_point(std::chrono::seconds(1742371200));  // 08:00 UTC
  struct Case {
    const char* tz;
    const char* branch;
    std::string want;
  } cases[] = {
      {"Asia/Shanghai", "b01", "/data/telvanta/html/web/runtime/b01/20250319"},
      {"Pacific/Honolulu", "b01", "/data/telvanta/html/web/runtime/b01/20250318"},
      {"UTC", nullptr, "/data/telvanta/html/web/runtime/20250319"},
  };
  // The zone and BRANCH_CODE are read at each call, and an unset branch drops its path segment
  // rather than leaving an empty one.
  for (const auto& c : cases) {
    SetEnv("TZ", c.tz);
    SetEnv("BRANCH_CODE", c.branch);
    EXPECT_EQ(s.getRecordingTempDir(t), c.want) << c.tz;
  }
  SetEnv("BRANCH_CODE", nullptr);
}

TEST(CallDetail, Parsing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // A text must split on '-' into exactly seven fields. The first field is ignored, and ID comes
  // from the argument. Numeric fields go through parseClampedInt, so "abc", " 1" or "0x1" become 0
  // and a 20-digit number clamps to kMax. An extra '-', as in "--5" or "--999…", adds an eighth
  // field and fails the parse.
  struct Case {
    std::string text;
    bool ok;
    CallDetail want;
  } cases[] = {
      {"x-r1-2-0-0-0-", true, {"id", "r1", 2, 0, 0, 0, ""}},
      {"x-r1-2-0-0-1-o9", true, {"id", "r1", 2, 0, 0, 1, "o9"}},
      {"x-r1-2-abc-0-0-", true, {"id", "r1", 2, 0, 0, 0, ""}},
      {"x--+2---3-", true, {"id", "", 2, 0, 0, 3, ""}},  // seven fields, some empty
      {"x-r-+2-99999999999999999999-0--5-", false, {}},
      {"x-r-+2-99999999999999999999-0-7-", true, {"id", "r", 2, kMax, 0, 7, ""}},
      {"x-r-2--99999999999999999999-0-7-", false, {}},
      {"x-r-2- 1-0x1-1_0-", true, {"id", "r", 2, 0, 0, 0, ""}},
      {"x-r1-2-0-0-0-o-9", false, {}},
      {"x-r1-2-0-0-0", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    CallDetail d;
    ASSERT_EQ(parseCallDetail("id", c.text, &d), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(d.ID, c.want.ID);
    EXPECT_EQ(d.AltName, c.want.AltName) << c.text;
    EXPECT_EQ(d.Kind, c.want.Kind) << c.text;
    EXPECT_EQ(d.Answered, c.want.Answered) << c.text;
    EXPECT_EQ(d.RingDuration, c.want.RingDuration) << c.text;
    EXPECT_EQ(d.OtherCount, c.want.OtherCount) << c.text;
    EXPECT_EQ(d.OtherRecord, c.want.OtherRecord) << c.text;
  }
  // Only an optional sign followed by digits is accepted; values out of range clamp to the int64
  // limits. Anything else, including empty text, a lone sign, a leading space or "1.5", yields 0.
  struct IntCase {
    const char* text;
    int64_t want;
  } ints[] = {{"42", 42},
              {"+42", 42},
              {"-42", -42},
              {"9223372036854775807", kMax},
              {"9223372036854775808", kMax},
              {"-9223372036854775808", kMin},
              {"-9223372036854775809", kMin},
              {"99999999999999999999999", kMax},
              {"", 0},
              {"+", 0},
              {"abc", 0},
              {" 1", 0},
              {"1.5", 0}};
  for (const auto& c : ints) EXPECT_EQ(parseClampedInt(c.text), c.want) << c.text;
}

TEST(AsrRequest, JsonInFieldOrder) {
  auto json = value::ToJson(ToValue(AsrRequest{"1742371200", "b01", "", "/p/a<b>.wav", false}));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *json,
      R"({"id":"1742371200","domain":"b01","database":"","filename":"/p/a\u003cb\u003e.wav","pushed":false})");
  EXPECT_EQ(jobAddress("127.0.0.1", "6087"), "127.0.0.1:6087");
  // Hosts containing ':' (IPv6, with or without a zone) are bracketed; IPv4 addresses and names
  // are joined as they are.
  EXPECT_EQ(jobAddress("::1", "6087"), "[::1]:6087");
  EXPECT_EQ(jobAddress("fe80::1%eth0", "1"), "[fe80::1%eth0]:1");
  EXPECT_EQ(jobAddress("asr.local", "80"), "asr.local:80");
}

// The first JSON value must be an object. A missing code or a null reason gives 0 or "", and
// unknown fields are ignored. A code that is not an integer fitting int64, a non-string reason, or
// truncated JSON is an error.
TEST(AsrResponse, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    int64_t code;
    std::string reason;
  } cases[] = {
      {R"({"code":0})", true, 0, ""},
      {"{}", true, 0, ""},
      {R"({"code":1,"reason":"busy","more":{"x":[1]}})", true, 1, "busy"},
      {R"( {"code":-3} {"code":4})", true, -3, ""},  // only the first value is read
      {R"({"reason":null})", true, 0, ""},
      {"", false, 0, ""},
      {"null", false, 0, ""},
      {"[1]", false, 0, ""},
      {"\"text\"", false, 0, ""},
      {R"({"code":"0"})", false, 0, ""},
      {R"({"code":null})", false, 0, ""},
      {R"({"code":2.5})", false, 0, ""},
      {R"({"code":18446744073709551615})", false, 0, ""},
      {R"({"code":0,"reason":5})", false, 0, ""},
      {R"({"code":0)", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = decodeAsrResponse(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body << " " << (r.ok() ? "" : r.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(r->Code, c.code) << c.body;
    EXPECT_EQ(r->Reason, c.reason) << c.body;
  }
}

TEST(SpoolDirectory, CreatedOnceAndLeftAloneWhenSomethingIsThere) {
  auto& logs = CaptureLogger::Install();
  SetEnv("TZ", "UTC");
  const std::string base = MakeTempDir();
  // The trailing slash is not doubled in the created path, which is <base>/spool/YYYY/MM/DD for
  // the local date.
  SetEnv("RECORDING_BASE_DIR", (base + "/spool/").c_str());
  auto clock = std::make_shared<cron::FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1742371200)));
  Server s(Settings{}, clock);

  s.onCreateSpoolDirectory();
  const std::string dir = base + "/spool/2025/03/19";
  EXPECT_TRUE(Exists(dir));
  EXPECT_EQ(logs.Count("DEBUG try create recording dir " + dir), 1u);
  EXPECT_EQ(logs.Count("DEBUG create recording dir " + dir + " success"), 1u);
  s.onCreateSpoolDirectory();  // exists: nothing logged
  EXPECT_EQ(logs.Count("try create recording dir " + dir), 1u);

  // A plain file in the way: nothing created, nothing logged.
  clock->Advance(std::chrono::hours(24));
  const std::string day20 = base + "/spool/2025/03/20";
  WriteFile(day20);
  s.onCreateSpoolDirectory();
  EXPECT_EQ(logs.Count(day20), 0u);

  // A file where a parent should be: the failure is a warning.
  clock->Advance(std::chrono::hours(24 * 30));
  // Thirty more days reach 2025-04-19, whose parent 2025/04 is now a file, so creation fails with
  // ENOTDIR at that prefix.
  WriteFile(base + "/spool/2025/04");
  s.onCreateSpoolDirectory();
  EXPECT_EQ(logs.Count("WARN create recording dir " + base + "/spool/2025/04/19 error: mkdir " +
                       base + "/spool/2025/04: Not a directory"),
            1u);
  std::string cmd = "rm -rf '" + base + "'";
  (void)std::system(cmd.c_str());
}

}  // namespace
}  // namespace morra::server
