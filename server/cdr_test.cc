// Call-record processing against a real redis-server and recording HTTP
// services standing in for the job service and the notification service.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "framework/util/redis/redistest.h"
#include "server/server.h"
#include "server/servertest.h"

namespace morra::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Both analysis switches are on, and the two suffixes differ, so the expected job file shows which
// suffix was chosen.
Settings AnalysisSettings(const std::string& html, const std::string& duska) {
  Settings s;
  s.html_base_dir = html;
  s.duska_address = duska;
  s.enable_noanswer_analyse = true;
  s.enable_skip_multi_recording = true;
  s.standard_record_suffix = "-std.wav";
  s.outgoing_record_suffix = "-outgoing.wav";
  return s;
}

class CdrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = &CaptureLogger::Install();
    ASSERT_TRUE(redis_server_.Start());
    html_ = MakeTempDir();
    // Fixing the zone makes folder dating predictable: 1742371200 is 2025-03-19 08:00 UTC, which
    // is 16:00 in Asia/Shanghai, so its folder ends in 20250319.
    SetEnv("TZ", "Asia/Shanghai");
    SetEnv("REDIS_ADDR", redis_server_.addr().c_str());
    SetEnv("REDIS_PASSWORD", nullptr);
    SetEnv("BRANCH_CODE", "b01");
    SetEnv("MYSQL_DATABASE", "db1");
    // This is the job host; each test sets the port from its recorder.
    SetEnv("NODE_HOST_IP", "127.0.0.1");
  }
  // Removes the temporary HTML folder along with every recording created under it.
  void TearDown() override {
    std::string cmd = "rm -rf '" + html_ + "'";
    (void)std::system(cmd.c_str());
  }

  CaptureLogger* logs_ = nullptr;
  redistest::RedisServer redis_server_;
  std::string html_;
  sync::Context bg_ = sync::Context::Background();
};

// Describes one call's setup and its expected outcome across redis, the recording folder, the job
// service, the notification service and the log.
struct Case {
  std::string id;
  std::optional<std::string> detail;  // none: the key is missing
  std::vector<std::string> files;     // created in the call's runtime folder
  std::optional<Reply> job_reply;     // the job service's answer (default: {"code":0})
  std::string want_job_file;          // the job's "filename" in the folder; empty: no job
  bool want_notify;
  std::vector<std::string> want_logs;  // with "ADDR" for the job address, "DIR" for the folder
};

// Runs every case at once through ServerPeer::Process, then checks, per call id, the job body, the
// notification count and the log lines.
TEST_F(CdrTest, OutcomeTable) {
  const auto today = std::chrono::system_clock::now();
  // The instant that the purely numeric call id stands for.
  const auto march19 = std::chrono::system_clock::time_point(seconds(1742371200));
  std::vector<Case> cases = {
      {"c-missing",
       std::nullopt,
       {},
       {},
       "",
       true,
       {"WARN CALL (c-missing): get redis detail error: redis: nil"}},
      {"c-eight", "x-r1-2-0-0-0-o-9", {"c-eight-std.wav"}, {}, "", true, {}},
      {"c-answered",
       "x-r1-2-1-0-0-",
       {"c-answered-std.wav"},
       {},
       "",
       true,
       {"DEBUG CALL (c-answered): push hangup notify success"}},
      {"c-kind1", "x-r1-1-0-0-0-", {"c-kind1-std.wav"}, {}, "", true, {}},
      {"c-skip",
       "x-r1-2-0-0-1-o9",
       {"c-skip-outgoing.wav"},
       {},
       "",
       false,
       {"WARN CALL (c-skip): ring duration is zero and has another records, pushing skipped"}},
      {"c-ring3",
       "x-r1-2-0-3-1-o9",
       {"c-ring3-std.wav", "c-ring3-outgoing.wav"},
       {},
       "c-ring3-outgoing.wav",
       false,
       {}},
      {"c-abc",
       "x-r1-2-abc-0-0-",
       {"c-abc-std.wav", "c-abc-outgoing.wav"},
       {},
       "c-abc-std.wav",
       false,
       {"DEBUG CALL (c-abc): no answer, attempt to analyze the reason for not answering",
        "DEBUG CALL (c-abc): try use recording DIR/c-abc-std.wav analyze reason for not answering",
        "DEBUG CALL (c-abc): committing asr request",
        "DEBUG CALL (c-abc): commit asr request to ADDR success"}},
      {"c-alt", "x-alt9-2-0-0-0-", {"alt9-std.wav"}, {}, "alt9-std.wav", false, {}},
      // A name that climbs out of the folder names no recording.
      {"c-esc", "x-../up-2-0-0-0-", {"../up-std.wav"}, {}, "", true, {}},
      {"c-none",
       "x-alt0-2-0-0-0-",
       {"c-none-outgoing.wav"},
       {},
       "",
       true,
       {"DEBUG CALL (c-none): recording file DIR/alt0-std.wav not found"}},
      {"c-busy",
       "x-r-2-0-0-0-",
       {"c-busy-std.wav"},
       Reply{200, R"({"code":1,"reason":"busy"})", 0},
       "c-busy-std.wav",
       true,
       {"WARN CALL (c-busy): commit asr request to ADDR error: busy"}},
      {"c-empty",
       "x-r-2-0-0-0-",
       {"c-empty-std.wav"},
       Reply{200, "{}", 0},
       "c-empty-std.wav",
       false,
       {}},
      {"c-404",
       "x-r-2-0-0-0-",
       {"c-404-std.wav"},
       Reply{404, "", 0},
       "c-404-std.wav",
       true,
       {"DEBUG CALL (c-404): commit asr request to ADDR response 404: 404 Not Found"}},
      {"c-bad",
       "x-r-2-0-0-0-",
       {"c-bad-std.wav"},
       Reply{200, "not json", 0},
       "c-bad-std.wav",
       true,
       {"DEBUG CALL (c-bad): unmarshal asr response error: "}},
      {"c-strcode",
       "x-r-2-0-0-0-",
       {"c-strcode-std.wav"},
       Reply{200, R"({"code":"0"})", 0},
       "c-strcode-std.wav",
       true,
       {"DEBUG CALL (c-strcode): unmarshal asr response error: "}},
      {"c-slow",
       "x-r-2-0-0-0-",
       {"c-slow-std.wav"},
       Reply{200, "{}", 5},
       "c-slow-std.wav",
       true,
       {"WARN CALL (c-slow): commit asr request to ADDR error: "}},
      // A call id that reads as an integer dates the folder (UTC+8 here).
      {"1742371200", "x-r-2-0-0-0-", {"1742371200-std.wav"}, {}, "1742371200-std.wav", false, {}},
      {"1742371200.17",
       "x-r-2-0-0-0-",
       {"1742371200.17-std.wav"},
       {},
       "1742371200.17-std.wav",
       false,
       {}},
  };

  // Per-id job replies; ids without an entry get {"code":0}.
  std::map<std::string, Reply> job_replies;
  for (const auto& tc : cases) {
    if (tc.job_reply) job_replies[tc.id] = *tc.job_reply;
  }
  HttpRecorder job(Reply{200, R"({"code":0})", 0}, job_replies);
  // The notification service answers 500 for c-answered, yet that call still expects the success
  // log, because the push does not look at the status.
  HttpRecorder notify(Reply{200, "ok", 0}, {{"c-answered", Reply{500, "oops", 0}}});
  ASSERT_GT(job.port(), 0);
  ASSERT_GT(notify.port(), 0);
  // ORVAN_PORT points the commit at the job recorder.
  SetEnv("ORVAN_PORT", std::to_string(job.port()).c_str());
  const std::string job_addr = "127.0.0.1:" + std::to_string(job.port());

  Server s(AnalysisSettings(html_, notify.addr()), cron::SystemClock());
  ASSERT_TRUE(s.initRedis(bg_).ok());
  // Mirrors CallTime for this table: ids without a dot that start with '1' date from march19, and
  // all others date from now.
  auto folder_of = [&](const std::string& id) {
    return s.getRecordingTempDir(id.find('.') == std::string::npos && id[0] == '1' ? march19
                                                                                   : today);
  };
  // The folder is built from the HTML base folder, web/runtime, BRANCH_CODE (b01) and the local
  // date.
  EXPECT_EQ(folder_of("1742371200"), html_ + "/web/runtime/b01/20250319");

  // A missing detail leaves the redis key unset, which produces the "redis: nil" error for
  // c-missing.
  for (const auto& tc : cases) {
    if (tc.detail) {
      ASSERT_TRUE(ServerPeer::Redis(s).Set(bg_, "call:cdr:detail:" + tc.id, *tc.detail).ok());
    }
    const std::string folder = folder_of(tc.id);
    ASSERT_TRUE(MakeDirectories(folder, 0755).ok());
    for (const auto& f : tc.files) WriteFile(folder + "/" + f);
  }

  // Every call at once, as the workers would run them.
  std::vector<std::thread> threads;
  for (const auto& tc : cases) {
    // tc refers into cases, which outlives the threads because they are joined below.
    threads.emplace_back([&s, &tc, this] { ServerPeer::Process(s, bg_, tc.id); });
  }
  for (auto& t : threads) t.join();

  // Replaces the first ADDR and the first DIR in an expected log line with the job address and the
  // call's folder.
  auto replace = [&](std::string text, const std::string& folder) {
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"ADDR", job_addr}, {"DIR", folder}}) {
      if (auto pos = text.find(from); pos != std::string::npos) text.replace(pos, from.size(), to);
    }
    return text;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    const std::string folder = folder_of(tc.id);
    auto jobs = job.For(tc.id);
    if (tc.want_job_file.empty()) {
      EXPECT_TRUE(jobs.empty());
    } else {
      ASSERT_EQ(jobs.size(), 1u);
      // The job body is the record from ToValue(AsrRequest): the full path of the chosen file,
      // with pushed false.
      EXPECT_EQ(jobs[0].body, R"({"id":")" + tc.id +
                                  R"(","domain":"b01","database":"db1","filename":")" + folder +
                                  "/" + tc.want_job_file + R"(","pushed":false})");
    }
    auto notes = notify.For(tc.id);
    EXPECT_EQ(notes.size(), tc.want_notify ? 1u : 0u);
    for (const auto& want : tc.want_logs) {
      // Each listed line must appear exactly once, so a repeated log line also fails.
      EXPECT_EQ(logs_->Count(replace(want, folder)), 1u) << replace(want, folder);
    }
    // Every call logs its start exactly once, whatever path it takes.
    EXPECT_EQ(logs_->Count("CALL (" + tc.id + "): start processing"), 1u);
  }

  // The exact requests.
  auto abc = job.For("c-abc");
  ASSERT_EQ(abc.size(), 1u);
  EXPECT_EQ(abc[0].method, "POST");
  EXPECT_EQ(abc[0].path, "/job");
  EXPECT_EQ(abc[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(abc[0].Header("Host"), job_addr);
  auto answered = notify.For("c-answered");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].method, "GET");
  EXPECT_EQ(answered[0].path, "/publish/call_answer/c-answered");
  EXPECT_EQ(answered[0].body, "");
  // An eight-field detail is not complained about.
  EXPECT_EQ(logs_->Count("CALL (c-eight): get"), 0u);
  // c-eight has eight detail fields, so parsing fails without a log line of its own, and the call
  // goes straight to the notification.
  EXPECT_EQ(logs_->Lines("CALL (c-eight)").size(), 3u);  // start, pushing, success
  // The slow job service: the commit gives up after 3 seconds, then notifies.
  auto slow_job = job.For("c-slow");
  auto slow_note = notify.For("c-slow");
  ASSERT_EQ(slow_job.size(), 1u);
  ASSERT_EQ(slow_note.size(), 1u);
  // The slow reply outlasts the commit's 3-second limit, and the notification follows the failed
  // commit right away, so the gap lies near 3 seconds.
  EXPECT_GT(slow_note[0].time - slow_job[0].time, 2.5);
  EXPECT_LT(slow_note[0].time - slow_job[0].time, 4.5);
}

// With the analysis setting off, a call that would otherwise be analysed (unanswered, kind 2,
// recording present) only notifies.
TEST_F(CdrTest, AnalysisOffOnlyNotifies) {
  HttpRecorder job;
  HttpRecorder notify;
  SetEnv("ORVAN_PORT", std::to_string(job.port()).c_str());
  Settings settings = AnalysisSettings(html_, notify.addr());
  settings.enable_noanswer_analyse = false;
  Server s(settings, cron::SystemClock());
  ASSERT_TRUE(s.initRedis(bg_).ok());
  const std::string folder = s.getRecordingTempDir(std::chrono::system_clock::now());
  ASSERT_TRUE(MakeDirectories(folder, 0755).ok());
  WriteFile(folder + "/c-off-std.wav");
  ASSERT_TRUE(ServerPeer::Redis(s).Set(bg_, "call:cdr:detail:c-off", "x-r-2-0-0-0-").ok());
  ServerPeer::Process(s, bg_, "c-off");
  // No job request reaches the recorder at all.
  EXPECT_TRUE(job.Requests().empty());
  EXPECT_EQ(notify.For("c-off").size(), 1u);
}

// What the commit returns for each kind of answer.
TEST_F(CdrTest, CommitResults) {
  // Calls the commit directly, one job id per case, to check its return value for each kind of
  // job-service answer.
  struct CommitCase {
    std::string id;
    Reply reply;
    std::string want_error;  // empty: success
  } cases[] = {
      {"ok", {200, R"({"code":0,"extra":[1,2]})", 0}, ""},
      {"empty-object", {200, "{}", 0}, ""},
      {"trailing", {200, R"({"code":0} and more)", 0}, ""},
      {"refused", {200, R"({"code":7,"reason":"busy"})", 0}, "busy"},
      {"refused-no-reason", {200, R"({"code":7})", 0}, ""},
      {"not-found", {404, "", 0}, "commit asr request unexcept http status: 404 Not Found"},
      {"bad-gateway", {502, "{}", 0}, "commit asr request unexcept http status: 502 Bad Gateway"},
      {"empty-body", {200, "", 0}, "EOF"},
      {"array", {200, "[]", 0}, "json: cannot unmarshal array into AsrResponse"},
      {"float-code",
       {200, R"({"code":1.5})", 0},
       "json: cannot unmarshal number into AsrResponse.code of type int64"},
  };
  std::map<std::string, Reply> replies;
  for (const auto& c : cases) replies[c.id] = c.reply;
  // Reply{} is the fallback reply, but every id here has its own reply.
  HttpRecorder job(Reply{}, replies);
  SetEnv("ORVAN_PORT", std::to_string(job.port()).c_str());
  // The commit never notifies, so the notification address is never contacted.
  Server s(AnalysisSettings(html_, "127.0.0.1:1"), cron::SystemClock());
  for (const auto& c : cases) {
    auto err = ServerPeer::Commit(s, bg_, AsrRequest{c.id, "b", "d", "/f.wav", false});
    // A non-zero code with no reason fails with an empty message, which want_error cannot express,
    // so only the failure is checked.
    if (c.id == "refused-no-reason") {
      EXPECT_FALSE(err.ok()) << c.id;  // refused, even with an empty reason
      continue;
    }
    EXPECT_EQ(err.ok(), c.want_error.empty()) << c.id << ": " << err.message();
    if (!c.want_error.empty()) {
      EXPECT_EQ(err.message(), c.want_error) << c.id;
    }
  }
  // Nobody listening: a failure, logged with the job address.
  SetEnv("ORVAN_PORT", std::to_string(redistest::FreePort()).c_str());
  auto err = ServerPeer::Commit(s, bg_, AsrRequest{"unreachable", "b", "d", "/f.wav", false});
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(logs_->Count("WARN CALL (unreachable): commit asr request to 127.0.0.1:"), 1u);
}

// The recorder listens on ::1, so the commit must bracket the host to reach it.
TEST_F(CdrTest, Ipv6JobAddressInBrackets) {
  HttpRecorder job(Reply{200, "{}", 0}, {}, "::1");
  ASSERT_GT(job.port(), 0);
  // The spaces around ::1 reach neither the Host header nor the log, both of which read
  // [::1]:port.
  SetEnv("NODE_HOST_IP", " ::1 ");
  SetEnv("ORVAN_PORT", std::to_string(job.port()).c_str());
  Server s(AnalysisSettings(html_, "127.0.0.1:1"), cron::SystemClock());
  auto err = ServerPeer::Commit(s, bg_, AsrRequest{"v6", "b", "d", "/f.wav", false});
  EXPECT_TRUE(err.ok()) << err.message();
  auto got = job.For("v6");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Host"), "[::1]:" + std::to_string(job.port()));
  EXPECT_EQ(logs_->Count("CALL (v6): commit asr request to [::1]:" + std::to_string(job.port()) +
                         " success"),
            1u);
}

}  // namespace
}  // namespace morra::server
