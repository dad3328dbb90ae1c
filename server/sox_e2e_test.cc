// Recording commands end to end: a real mixing command line for the sound
// tool goes through a real redis-server and the running service.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "framework/util/redis/redistest.h"
#include "server/server.h"
#include "server/servertest.h"

namespace morra::server {
namespace {

using std::chrono::milliseconds;

// Runs a shell command and returns its standard output without the final line feed.
std::string Output(const std::string& command) {
  // The pipe is read to its end; an empty string comes back when popen fails.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The bool parameter sets multiple_channel_recording, so the same mix runs once with each value.
class SoxEndToEndTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    logs_ = &CaptureLogger::Install();
    ASSERT_TRUE(redis_server_.Start());
    base_ = MakeTempDir();
    // These are read in Start, so they must be set before the service starts.
    SetEnv("REDIS_ADDR", redis_server_.addr().c_str());
    SetEnv("REDIS_PASSWORD", nullptr);
    SetEnv("RECORDING_BASE_DIR", (base_ + "/spool").c_str());
    redis::Options o;
    o.Addr = redis_server_.addr();
    client_ = std::make_unique<redis::Client>(o);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + base_ + "'").c_str()); }

  CaptureLogger* logs_ = nullptr;
  redistest::RedisServer redis_server_;
  std::unique_ptr<redis::Client> client_;
  std::string base_;
};

TEST_P(SoxEndToEndTest, MixesTheTwoLegsThroughTheService) {
  const bool multi_channel = GetParam();
  const std::string legs = base_ + "/legs";
  ASSERT_TRUE(MakeDirectories(legs, 0755).ok());
  const std::string id = multi_channel ? "1742399999.12" : "1742399999.13";
  const std::string in = legs + "/" + id + "-in.wav";
  const std::string out = legs + "/" + id + "-out.wav";
  const std::string merged = legs + "/" + id + ".wav";
  // Two 0.3-second mono 8 kHz sine tones, one per leg, at different pitches.
  ASSERT_EQ(std::system(("sox -q -n -r 8000 -c 1 '" + in + "' synth 0.3 sine 440").c_str()), 0);
  ASSERT_EQ(std::system(("sox -q -n -r 8000 -c 1 '" + out + "' synth 0.3 sine 660").c_str()), 0);

  Settings settings;
  settings.html_base_dir = base_ + "/html";  // the legs lie outside it: the command runs
  settings.duska_address = "127.0.0.1:1";
  settings.standard_record_suffix = settings.outgoing_record_suffix = "-out.wav";
  settings.multiple_channel_recording = multi_channel;
  Server service(settings, cron::SystemClock());
  auto ctx = sync::Context::Background();
  ASSERT_TRUE(service.Start(ctx).ok());

  // The quoted sox mix line is pushed onto the recording list for the service's workers to run.
  const std::string command = "sox -m \"" + in + "\" \"" + out + "\" \"" + merged + "\"";
  ASSERT_TRUE(client_->LPush(ctx, kRecordingList, {command}).ok());

  // The worker logs the command's duration once sox has exited.
  bool ran = false;
  // Polls every 20 ms, for up to about 10 seconds, for the worker's log line.
  for (int i = 0; i < 500 && !ran; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    ran = logs_->Count("RECORDING (" + id + "): execute command [") > 0;
  }
  // Stopping before the assertion keeps the service from being left running when the assertion
  // fails.
  service.Stop();
  ASSERT_TRUE(ran);
  // No log line for this call id may mention an error.
  for (const auto& line : logs_->Lines("RECORDING (" + id + ")")) {
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
  }
  // With multiple-channel recording the merged file must have two channels, otherwise one; the
  // rate stays 8000.
  EXPECT_EQ(Output("soxi -c '" + merged + "'"), multi_channel ? "2" : "1");
  EXPECT_EQ(Output("soxi -r '" + merged + "'"), "8000");
}

// Names the two instances MultiChannel and Mixed.
INSTANTIATE_TEST_SUITE_P(MixOption, SoxEndToEndTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MultiChannel" : "Mixed"; });

}  // namespace
}  // namespace morra::server
