/*
 * Tests the console logger byte for byte. A packet socket stands in for standard output, so each
 * write() shows up as one packet and the tests check both the exact line text and that a line took
 * a single write. They cover each level's tag and colour, the prefix, the timestamp position, the
 * threshold, the environment switches and the process-wide logger slot.
 */
#include "framework/pkg/log/console.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "framework/pkg/log/datetime.h"
#include "framework/pkg/log/file.h"

namespace morra::log {
namespace {

// A packet socket pair: every write() on one end arrives as one packet, so
// a test sees exactly how many writes a line took.
class Capture {
 public:
  Capture() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
  ~Capture() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // The packets written so far.
  std::vector<std::string> Packets() {
    std::vector<std::string> packets;
    char buf[4096];
    for (;;) {
      // MSG_DONTWAIT makes recv fail once no packet is queued, which ends the loop instead of
      // blocking.
      ssize_t n = recv(fds_[0], buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) break;
      packets.emplace_back(buf, static_cast<size_t>(n));
    }
    return packets;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(ConsoleTest, LinesToTheByte) {
  using Call = void (*)(Console&);
  // The lambdas capture nothing, so each converts to the plain function pointer Call and one table
  // can drive every entry point.
  const Call printf = [](Console& c) { c.Printf("hello %d", 7); };
  const Call debugf = [](Console& c) { c.Debugf("hello %d", 7); };
  const Call infof = [](Console& c) { c.Infof("hello %d", 7); };
  const Call warnf = [](Console& c) { c.Warnf("hello %d", 7); };
  const Call errorf = [](Console& c) { c.Errorf("hello %d", 7); };
  const Call fatalf = [](Console& c) { c.Fatalf("hello %d", 7); };
  const Call panicf = [](Console& c) { c.Panicf("hello %d", 7); };
  const Call level0 = [](Console& c) { c.Output(0, "hello 7"); };
  const Call level8 = [](Console& c) { c.Output(8, "hello 7"); };
  struct Case {
    bool color;
    std::string prefix;
    Call log;
    std::string want;
  };
  const Case cases[] = {
      {true, "", infof, "\33[0m\33[32m[INFO]\33[0m hello 7\n"},
      {false, "", infof, "INFO hello 7\n"},
      {true, "api", warnf, "\33[0m\33[35m[WARN]\33[0m [api] hello 7\n"},
      {false, "api", warnf, "WARN [api] hello 7\n"},
      {true, "", printf, "\33[0m\33[37m[TRACE]\33[0m hello 7\n"},
      {true, "", debugf, "\33[0m\33[34m[DEBUG]\33[0m hello 7\n"},
      {true, "", errorf, "\33[0m\33[31m[ERROR]\33[0m hello 7\n"},
      {true, "", fatalf, "\33[0m\33[31m[FATAL]\33[0m hello 7\n"},
      {true, "", panicf, "\33[0m\33[31m[PANIC]\33[0m hello 7\n"},
      // Numbers outside 1..7 are TRACE with colour 0.
      {true, "", level0, "\33[0m\33[0m[TRACE]\33[0m hello 7\n"},
      {true, "", level8, "\33[0m\33[0m[TRACE]\33[0m hello 7\n"},
      {false, "", level8, "TRACE hello 7\n"},
  };
  for (const auto& c : cases) {
    Capture out;
    // The timestamp is disabled so the expected text is fixed; colour is on exactly when c.color
    // is true.
    Console console(!c.color, true, out.fd());
    console.Prefix(c.prefix);
    c.log(console);
    EXPECT_EQ(out.Packets(), std::vector<std::string>{c.want}) << c.want;
  }
}

TEST(ConsoleTest, TimestampComesFirst) {
  Capture out;
  Console console(false, false, out.fd());
  std::string before;
  detail::AppendDateTime(before, std::time(nullptr));
  // Info joins its arguments with single spaces, so "a", 1 and an error whose message is "b" give
  // "a 1 b".
  console.Info("a", 1, errors::Error("b"));
  std::string after;
  detail::AppendDateTime(after, std::time(nullptr));

  auto packets = out.Packets();
  ASSERT_EQ(packets.size(), 1u);
  const std::string& line = packets[0];
  // The first 19 bytes are the "YYYY-MM-DD hh:mm:ss" stamp; the rest is compared exactly.
  ASSERT_GT(line.size(), 19u);
  EXPECT_EQ(line.substr(19), " \33[0m\33[32m[INFO]\33[0m a 1 b\n");
  std::string stamp = line.substr(0, 19);
  // Stamps taken before and after the call bracket it, so the line matches one of them even if the
  // second changes in between.
  EXPECT_TRUE(stamp == before || stamp == after) << stamp;
}

TEST(ConsoleTest, ThresholdDropsLowerLevels) {
  Capture out;
  Console console(true, true, out.fd());
  // With the threshold at kInfo the debug and trace calls are dropped, and only WARN and INFO
  // reach the socket, in call order.
  console.SetLevel(kInfo);
  console.Debugf("dropped %s", "x");
  console.Printf("dropped");
  console.Debug("dropped");
  console.Warnf("kept");
  console.Infof("kept too");
  EXPECT_EQ(out.Packets(), (std::vector<std::string>{"WARN kept\n", "INFO kept too\n"}));
}

TEST(ConsoleTest, SettingsFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool off;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},      {"yes", false}, {"False", false},
      {"1", true},      {" true ", true}, {"TRUE", true}, {"t", true},
  };
  for (const auto& c : cases) {
    // Both variables get the same value, so one case checks colour and timestamp together.
    for (const char* name : {"QIR_DISABLE_LOG_COLOR", "QIR_DISABLE_LOG_DATETIME"}) {
      if (c.value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, c.value, 1);
      }
    }
    auto console = NewConsoleLogger();
    EXPECT_EQ(console->DisableColor, c.off) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(console->DisableTime, c.off) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(console->Level.load(), 0);
  }
  unsetenv("QIR_DISABLE_LOG_COLOR");
  unsetenv("QIR_DISABLE_LOG_DATETIME");
}

TEST(ProcessLoggerTest, ConsoleUntilReplaced) {
  EXPECT_NE(dynamic_cast<Console*>(&Default()), nullptr);

  Capture out;
  auto console = std::make_shared<Console>(true, true, out.fd());
  // SetLogger installs the console in the package slot; the package-level Debugf, Infof and Warnf
  // then write through it.
  SetLogger(console);
  EXPECT_EQ(&Default(), console.get());
  Debugf("d %d", 1);
  Infof("i %s", "x");
  Warnf("w %v", true);
  EXPECT_EQ(out.Packets(),
            (std::vector<std::string>{"DEBUG d 1\n", "INFO i x\n", "WARN w true\n"}));

  // The slot keeps the logger alive after the caller lets go of it.
  Logger* installed = console.get();
  console.reset();
  EXPECT_EQ(&Default(), installed);
  Default().Infof("still %s", "here");
  EXPECT_EQ(out.Packets(), std::vector<std::string>{"INFO still here\n"});

  // Passing nullptr restores a console logger, which is a different object from the one installed
  // before.
  SetLogger(nullptr);
  EXPECT_NE(dynamic_cast<Console*>(&Default()), nullptr);
  EXPECT_NE(&Default(), installed);
}

}  // namespace
}  // namespace morra::log
