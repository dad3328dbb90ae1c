/*
 * Checks the recording module against tables of cases for getRecordingID and rewriteCommand,
 * against the JSON form for ToValue, and against a scratch tree under the system temp directory
 * for convertRecording. Before any test runs, a global environment installs a logger that keeps
 * every line and fixes the time zone, so expected log text and folder dates can be compared
 * exactly. ConvertTest gives each test its own root, puts the html base inside it and supplies a
 * folder function that records each instant it is asked for. Each case drains the captured lines
 * before it checks them, so no line carries over into the next case. Most commands start by
 * touching a marker file, and the marker shows whether the shell ran.
 */
#include "server/recording/recording.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/pkg/log/logger.h"
#include "framework/util/value/json.h"

namespace morra::recording {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps every log line so that tests can read what was reported.
class CaptureLogger : public log::Logger {
 public:
  // Every level is enabled, so the debug lines from convertRecording are captured as well as the
  // warnings.
  bool Enabled(int) const override { return true; }
  void Output(int level, std::string_view message) override {
    std::lock_guard<std::mutex> hold(mutex_);  // lines come from the test's threads too
    lines_.push_back({level, std::string(message)});
  }
  void Prefix(std::string_view) override {}
  void SetLevel(int) override {}

  // Returns every line kept so far and leaves the store empty; SetUp calls it to throw away lines
  // from earlier tests.
  std::vector<std::pair<int, std::string>> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Set once by LogEnvironment::SetUp and dereferenced by every ConvertTest, so those tests rely on
// the environment having run first.
CaptureLogger* captured = nullptr;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto logger = std::make_shared<CaptureLogger>();
    captured = logger.get();
    // The logging package holds the shared_ptr, which keeps the logger alive while captured points
    // at it.
    log::SetLogger(logger);
    // A zone five hours behind UTC, without needing the zone database.
    setenv("TZ", "EST5", 1);
    tzset();
  }
};
// The namespace-scope initializer registers the environment during static initialization, before
// gtest starts any test.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Writes level and text one line each, so a failed comparison prints both sets in full.
std::string Lines(const std::vector<std::pair<int, std::string>>& lines) {
  std::string out;
  for (const auto& [level, text] : lines) out += std::to_string(level) + " " + text + "\n";
  return out;
}

TEST(GetRecordingIdTest, CutsDirectoryAndCallId) {
  // Without quotes the directory starts at the beginning of the line, and the id is cut at the
  // first "-out.wav" whatever follows it.
  struct Case {
    std::string cmd;
    std::string directory, call_id;  // expected when it reads
    bool reads;
  } cases[] = {
      {R"(sox -m "/r/2025/7-in.wav" "/r/2025/7-out.wav" "/w/7.wav")", "/r/2025", "7", true},
      {"sox -m /r/2025/7-in.wav /r/2025/7-out.wav /w/7.wav", "sox -m /r/2025/7-in.wav /r/2025", "7",
       true},
      {R"(sox "a.wav" /r/7-out.wav)", " /r", "7", true},        // the last quote before the "/"
      {R"(sox "/r/-out.wav")", "/r", "", true},                 // empty call id
      {R"(x "/a/1-out.wav" "/b/2-out.wav")", "/a", "1", true},  // the first out leg
      {R"(sox "/r/1742371200.17-out.wav")", "/r", "1742371200.17", true},
      {"sox -m a-in.wav b.wav", "", "", false},               // no "-out.wav"
      {"sox -m 7-in.wav 7-out.wav /w/7.wav", "", "", false},  // no "/" before it
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    auto id = getRecordingID(c.cmd);
    // ASSERT stops at the first mismatch in ok(), so the fields of a failed result are never read.
    ASSERT_EQ(id.ok(), c.reads) << c.cmd;
    if (!c.reads) {
      EXPECT_EQ(id.error().message(), "file does not exist");
      continue;
    }
    EXPECT_EQ(id->directory, c.directory) << c.cmd;
    EXPECT_EQ(id->call_id, c.call_id) << c.cmd;
  }
}

// The swap goes through "in.bak": for "a-in b-in c-out d-out", a becomes in.bak, c becomes in.wav,
// then a becomes out.wav, and b and d stay as they were; "--mix" gains an M because its inner "-m"
// comes first.
TEST(RewriteCommandTest, SwapsLegsAndSwitchesMix) {
  struct Case {
    std::string cmd;
    bool swap, multi;
    std::string want;
  } cases[] = {
      {R"(sox -m "/d/7-in.wav" "/d/7-out.wav" "/d/7.wav")", true, false,
       R"(sox -m "/d/7-out.wav" "/d/7-in.wav" "/d/7.wav")"},
      {R"(sox -m "/d/7-in.wav" "/d/7.wav")", true, false, R"(sox -m "/d/7-out.wav" "/d/7.wav")"},
      {R"(sox -m "/d/7-out.wav" "/d/7.wav")", true, false, R"(sox -m "/d/7-in.wav" "/d/7.wav")"},
      {"a-in.wav b-in.wav c-out.wav d-out.wav", true, false,
       "a-out.wav b-in.wav c-in.wav d-out.wav"},
      {"sox -m a b", false, true, "sox -M a b"},
      {"sox --mix -m a b", false, true, "sox --Mix -m a b"},  // first "-m" anywhere
      {"sox -M a b", false, true, "sox -M a b"},
      {R"(sox -m "/d/7-in.wav" "/d/7-out.wav")", true, true,
       R"(sox -M "/d/7-out.wav" "/d/7-in.wav")"},
      {R"(sox -m "/d/7-in.wav" "/d/7-out.wav")", false, false,
       R"(sox -m "/d/7-in.wav" "/d/7-out.wav")"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteCommand(c.cmd, c.swap, c.multi), c.want) << c.cmd;
}

TEST(RecordingRequestTest, WritesCmdAndTime) {
  auto json = value::ToJson(ToValue(RecordingRequest{"sox -m <a> & b", 1742371200}));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"cmd":"sox -m \u003ca\u003e \u0026 b","time":1742371200})");
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep concurrent runs and separate tests apart; remove_all clears
    // anything left by an aborted run.
    root_ = fs::temp_directory_path() /
            ("recording_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    base_ = (root_ / "data/html").string();
    fs::create_directories(base_);
    config_.html_base_dir = base_;
    // Formats in local time (EST5 from the environment), so an instant shortly after midnight UTC
    // falls on the previous local date; the mutex guards instants_ in case the call comes from a
    // worker thread.
    config_.recording_temp_dir = [this](std::chrono::system_clock::time_point t) {
      std::lock_guard<std::mutex> hold(instants_mutex_);
      instants_.push_back(t);
      time_t seconds = std::chrono::system_clock::to_time_t(t);
      struct tm local {};
      localtime_r(&seconds, &local);
      char date[16];
      strftime(date, sizeof date, "%Y%m%d", &local);
      return base_ + "/web/runtime/b01/" + date;
    };
    captured->Take();
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "leg";
  }
  static std::string Today() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char date[16];
    strftime(date, sizeof date, "%Y%m%d", &local);
    return date;
  }
  // Time is 0 because convertRecording dates the folder by the call id, not by the request time.
  void Convert(const std::string& cmd, const sync::Context& ctx = sync::Context::Background()) {
    convertRecording(ctx, RecordingRequest{cmd, 0}, config_);
  }

  fs::path root_;
  std::string base_;
  Config config_;
  std::mutex instants_mutex_;  // guards instants_, written by the folder function
  std::vector<std::chrono::system_clock::time_point> instants_;
};

TEST_F(ConvertTest, RelocatesLegsUnderHtmlBaseWithoutRunningCommand) {
  struct Case {
    std::string name;
    std::string leg_dir;  // where the legs lie
    std::string call_id;
    bool in_leg_exists;
    std::string date;  // of the folder; "today" for now
  } cases[] = {
      {"both legs, dated from the call id", base_ + "/rec", "1742342400", true, "20250318"},
      {"prefix on characters", base_ + "2/rec", "1742342400", true, "20250318"},
      {"only the out leg", base_ + "/rec", "1742342400", false, "20250318"},
      {"id with a fraction is dated today", base_ + "/rec", "1742371200.17", true, "today"},
      {"id below one is dated today", base_ + "/rec", "-5", true, "today"},
  };
  // "prefix on characters" relocates legs under html2, because the base check compares characters,
  // not path parts; a missing in leg only adds a warning, and relocation still counts as done;
  // "1742371200.17" and "-5" do not give a count of at least one second, so they are dated now.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path marker = root_ / "marker";
    fs::path in = fs::path(c.leg_dir) / (c.call_id + "-in.wav");
    fs::path out = fs::path(c.leg_dir) / (c.call_id + "-out.wav");
    if (c.in_leg_exists) Touch(in);
    Touch(out);
    std::string cmd = "touch " + marker.string() + "; sox -m \"" + in.string() + "\" \"" +
                      out.string() + "\" \"" + (root_ / "merged.wav").string() + "\"";
    Convert(cmd);
    auto lines = captured->Take();

    std::string date = c.date == "today" ? Today() : c.date;
    fs::path folder = fs::path(base_) / "web/runtime/b01" / date;
    EXPECT_FALSE(fs::exists(marker)) << "the command ran";
    EXPECT_TRUE(fs::exists(folder / (c.call_id + "-out.wav")));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(fs::exists(folder / (c.call_id + "-in.wav")), c.in_leg_exists);
    // MakeDirectories asks for 0755, so the new folder lacks group and other write as long as the
    // umask removes nothing more.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all,
              fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);

    std::vector<std::pair<int, std::string>> want;
    if (!c.in_leg_exists) {
      want.push_back({log::kWarn, "RECORDING (" + c.call_id + "): copy recording " + in.string() +
                                      " error: rename " + in.string() + " " +
                                      (folder / (c.call_id + "-in.wav")).string() +
                                      ": no such file or directory"});
    }
    want.push_back({log::kDebug, "RECORDING (" + c.call_id + "): move recording file in " +
                                     folder.string() + " success"});
    EXPECT_EQ(Lines(lines), Lines(want));
    // Deleting the folder makes the next case create it again through MakeDirectories.
    fs::remove_all(folder);
  }
  ASSERT_FALSE(instants_.empty());
  // Only the first case is checked here, because later cases use the same id or are dated now.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(instants_[0]), 1742342400);
}

// Outside the base, and also unquoted under it (where the directory starts at "touch"), the shell
// runs; without "-out.wav" the parse warning comes first and the call id is empty.
TEST_F(ConvertTest, RunsCommandWhenLegsAreElsewhere) {
  fs::path marker = root_ / "marker";
  fs::path other = root_ / "spool/rec";
  struct Case {
    std::string name;
    std::string cmd;
    std::vector<std::string> warnings;  // expected warning lines, in order
    std::string call_id;
  } cases[] = {
      {"legs outside the base",
       "touch " + marker.string() + " # sox -m \"" + other.string() + "/7-in.wav\" \"" +
           other.string() + "/7-out.wav\"",
       {},
       "7"},
      {"unquoted legs under the base",
       "touch " + marker.string() + " # sox -m " + base_ + "/rec/7-in.wav " + base_ +
           "/rec/7-out.wav",
       {},
       "7"},
      {"no out leg",
       "touch " + marker.string() + " # sox -m a.wav b.wav",
       {"parse [touch " + marker.string() +
        " # sox -m a.wav b.wav] get call id error: file does not exist"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An out leg lies both inside and outside the base; both must survive, which shows that
    // nothing was moved.
    Touch(other / "7-out.wav");
    Touch(fs::path(base_) / "rec/7-out.wav");
    Convert(c.cmd);
    auto lines = captured->Take();
    EXPECT_TRUE(fs::exists(marker)) << Lines(lines);
    EXPECT_TRUE(fs::exists(other / "7-out.wav"));
    EXPECT_TRUE(fs::exists(fs::path(base_) / "rec/7-out.wav"));
    // Exactly the expected warnings, then one debug line that reports the run.
    ASSERT_EQ(lines.size(), c.warnings.size() + 1) << Lines(lines);
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(lines[i], std::make_pair(log::kWarn, c.warnings[i]));
    }
    const auto& [level, last] = lines.back();
    EXPECT_EQ(level, log::kDebug);
    std::string head = "RECORDING (" + c.call_id + "): execute command [" + c.cmd + "] spend: ";
    EXPECT_EQ(last.substr(0, head.size()), head);
    EXPECT_TRUE(last.ends_with("s")) << last;  // a duration text such as 3.2ms
    fs::remove(marker);
  }
}

TEST_F(ConvertTest, UnmakeableFolderFallsBackToTheCommand) {
  // A plain file where a folder must go; call 9 is dated 9 s after the epoch,
  // 31 December 1969 five hours behind UTC.
  Touch(fs::path(base_) / "web");
  fs::path marker = root_ / "marker";
  fs::path out = fs::path(base_) / "rec/9-out.wav";
  Touch(out);
  Convert("touch " + marker.string() + " # \"" + out.string() + "\"");
  auto lines = captured->Take();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(out));
  ASSERT_EQ(lines.size(), 2u) << Lines(lines);
  EXPECT_EQ(lines[0].first, log::kWarn);
  EXPECT_EQ(
      lines[0].second.rfind("RECORDING (9): mkdir recording dir " + base_ + "/web/runtime/b01/" +
                                "19691231 error: mkdir " + base_ + "/web: not a directory",
                            0),
      0u)
      << lines[0].second;
  EXPECT_EQ(lines[1].first, log::kDebug);
}

TEST_F(ConvertTest, RewritesAndReportsTheCommandRun) {
  fs::path seen = root_ / "seen";
  config_.swap_recording_leg = true;
  config_.multiple_channel_recording = true;
  // printf writes each argument on its own line, so the file holds the arguments as the shell
  // received them after the rewrite.
  std::string cmd = "printf '%s\\n' -m \"/d/7-in.wav\" \"/d/7-out.wav\" > " + seen.string();
  Convert(cmd);
  auto lines = captured->Take();
  std::ifstream file(seen);
  std::string a, b, c;
  file >> a >> b >> c;
  EXPECT_EQ(a + " " + b + " " + c, "-M /d/7-out.wav /d/7-in.wav");
  ASSERT_EQ(lines.size(), 2u) << Lines(lines);
  // The swap notice logs the command as popped, and the run line logs the rewritten one.
  EXPECT_EQ(lines[0],
            std::make_pair(log::kDebug, "RECORDING (7): try swap command recording: " + cmd));
  EXPECT_NE(
      lines[1].second.find("execute command [" + rewriteCommand(cmd, true, true) + "] spend: "),
      std::string::npos);
}

TEST_F(ConvertTest, FailingCommandsAreWarned) {
  struct Case {
    std::string cmd;
    std::string error;
  } cases[] = {
      {"exit 3 # /x/7-out.wav", "exit status 3"},
      {"/no/such/sound-tool /x/7-out.wav", "exit status 127"},
      {"kill -TERM $$ # /x/7-out.wav", "signal: terminated"},
  };
  for (const auto& c : cases) {
    Convert(c.cmd);
    auto lines = captured->Take();
    ASSERT_EQ(lines.size(), 1u) << Lines(lines);
    EXPECT_EQ(lines[0], std::make_pair(log::kWarn, "RECORDING (7): execute command [" + c.cmd +
                                                       "] error: " + c.error));
  }
}

TEST_F(ConvertTest, StoppingKillsTheCommandAndWhatItStarted) {
  fs::path child_pid = root_ / "child.pid";
  // The background sleep writes its pid and the foreground sleep holds the shell, so both must die
  // through the group kill.
  std::string cmd = "sleep 30 & echo $! > " + child_pid.string() + "; sleep 30 # \"/x/7-out.wav\"";
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread worker([&, ctx = ctx] { Convert(cmd, ctx); });
  // Waits up to 3 s for the pid file and then briefly more before it cancels.
  for (int i = 0; i < 300 && !fs::exists(child_pid); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  cancelled_at = std::chrono::steady_clock::now();
  cancel();
  worker.join();
  // Cancelling must end the 30 s command within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  auto lines = captured->Take();
  ASSERT_EQ(lines.size(), 1u) << Lines(lines);
  EXPECT_EQ(lines[0], std::make_pair(log::kWarn, "RECORDING (7): execute command [" + cmd +
                                                     "] error: signal: killed"));
  pid_t child = 0;
  std::ifstream(child_pid) >> child;
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid_text, name, state;
    // The third field of /proc/<pid>/stat is the state; a missing file or a zombie ("Z") means the
    // process has exited.
    gone = !stat || (stat >> pid_text >> name >> state, state == "Z");
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "sleep " << child << " outlived the command";
}

}  // namespace
}  // namespace morra::recording
