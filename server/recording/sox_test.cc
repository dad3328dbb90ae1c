// End to end with the real sound tool: two leg recordings merged by the
// kind of command line the switch queues.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "server/recording/recording.h"

namespace morra::recording {
namespace {

namespace fs = std::filesystem;

std::string Output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
  pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(SoxTest, MergesLegsIntoOneOrTwoChannels) {
  fs::path root = fs::temp_directory_path() / ("recording_sox_test_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::path spool = root / "spool/2025/03/19";
  fs::create_directories(spool);
  fs::create_directories(root / "html");
  std::string in = (spool / "1742371200-in.wav").string();
  std::string out = (spool / "1742371200-out.wav").string();
  ASSERT_EQ(system(("sox -n -r 8000 -c 1 '" + in + "' synth 0.5 sine 440").c_str()), 0);
  ASSERT_EQ(system(("sox -n -r 8000 -c 1 '" + out + "' synth 0.5 sine 660").c_str()), 0);

  Config config;
  config.html_base_dir = (root / "html").string();
  config.recording_temp_dir = [&](std::chrono::system_clock::time_point) {
    return (root / "html/web/runtime/20250319").string();
  };
  struct Case {
    bool multiple_channel;
    std::string channels;
  } cases[] = {{false, "1"}, {true, "2"}};
  for (const auto& c : cases) {
    config.multiple_channel_recording = c.multiple_channel;
    std::string merged = (root / ("merged-" + c.channels + ".wav")).string();
    std::string cmd = "sox -m \"" + in + "\" \"" + out + "\" \"" + merged + "\"";
    convertRecording(sync::Context::Background(), RecordingRequest{cmd, 1742371200}, config);
    ASSERT_TRUE(fs::exists(merged)) << cmd;
    EXPECT_EQ(Output("soxi -c '" + merged + "'"), c.channels);
    EXPECT_EQ(Output("soxi -D '" + merged + "'"), "0.500000");
    EXPECT_TRUE(fs::exists(in) && fs::exists(out)) << "legs outside the html tree stay put";
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace morra::recording
