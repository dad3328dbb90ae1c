/*
 * Tests for Run and RunShell against real shell commands: the failure text for each way a program
 * can end, what the child inherits from the caller and what it does not, and how an ending context
 * kills the whole process group promptly or stops the program from starting at all. Each test gets
 * a scratch directory under the system temp directory, made in SetUp and removed with its contents
 * in TearDown.
 */
#include "framework/util/proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace morra::proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries this test process's pid, so two test binaries running at once get
    // separate directories.
    dir_ = fs::temp_directory_path() / ("proc_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// 127 is the shell's own exit status for a command it cannot find, and "kill ... $$" makes the
// shell signal itself, so the shell ends by that signal.
TEST_F(ProcTest, OutcomesReadAsFailureTexts) {
  struct Case {
    std::string command;
    std::string want;  // empty: success
  } cases[] = {
      {"true", ""},
      {"echo out; echo err >&2", ""},
      {"exit 3", "exit status 3"},
      {"no-such-command-anywhere", "exit status 127"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"cat", ""},                         // standard input is /dev/null
      {"head -c 20000000 /dev/zero", ""},  // output drained as it comes
  };
  for (const auto& c : cases) {
    errors::Error err = RunShell(sync::Context::Background(), c.command);
    EXPECT_EQ(err.message(), c.want) << c.command;
  }
  // Run is called directly with a missing path, so the failure comes from starting the program and
  // not from a shell.
  errors::Error missing = proc::Run(sync::Context::Background(), "/no/such/program", {"program"});
  EXPECT_EQ(missing.message(), "fork/exec /no/such/program: no such file or directory");
}

TEST_F(ProcTest, InheritsEnvironmentAndDirectoryButNotSignalState) {
  setenv("PROC_TEST_VALUE", "yes it is", 1);
  auto previous = fs::current_path();
  fs::current_path(dir_);
  errors::Error err = RunShell(sync::Context::Background(),
                               "test \"$PROC_TEST_VALUE\" = 'yes it is' && test \"$(pwd -P)\" = '" +
                                   fs::canonical(dir_).string() + "'");
  fs::current_path(previous);
  unsetenv("PROC_TEST_VALUE");
  EXPECT_TRUE(err.ok()) << err.message();

  // A blocked or ignored signal in the caller must not shield the command.
  sigset_t term, old_mask;
  // SIGTERM is blocked in the calling thread. The case passes only if the child starts with an
  // empty signal mask.
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  // An ignored disposition survives exec, so this case passes only if Run restores SIGINT's
  // default action in the child.
  sigaction(SIGINT, &ignore, &old_action);
  // The trailing "sleep 1" keeps the shell alive if the signal were held off, so a shielded run
  // would end with success instead of a signal text.
  errors::Error terminated = RunShell(sync::Context::Background(), "kill -TERM $$; sleep 1");
  errors::Error interrupted = RunShell(sync::Context::Background(), "kill -INT $$; sleep 1");
  // The caller's signal state is restored before the expectations, so a failed check leaves it as
  // it was.
  sigaction(SIGINT, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(terminated.message(), "signal: terminated");
  EXPECT_EQ(interrupted.message(), "signal: interrupt");
}

// True when the process is gone or only a zombie waiting for its parent.
bool Gone(pid_t pid) {
  // A missing /proc entry means the process has been reaped. Otherwise the third field of the stat
  // line is the state letter, where "Z" is a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  return state == "Z";
}

TEST_F(ProcTest, EndingContextKillsTheWholeGroupPromptly) {
  fs::path child_pid = dir_ / "child.pid";
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  // The canceller waits up to 200 × 10 ms = 2 s for the pid file, then 100 ms more so the shell
  // has reached its foreground sleep.
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 200 && !fs::exists(child_pid); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  // The background sleep is in the shell's process group, so only a group kill ends it before its
  // 30 s are up. "echo never" is never reached.
  errors::Error err =
      RunShell(ctx, "sleep 30 & echo $! > " + child_pid.string() + "; sleep 30; echo never");
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_LT(returned_at - cancelled_at, 1s);

  pid_t child = 0;
  std::ifstream(child_pid) >> child;
  ASSERT_GT(child, 0);
  bool gone = false;
  // Polls up to 100 × 10 ms = 1 s for the background child to disappear.
  for (int i = 0; i < 100 && !(gone = Gone(child)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "background child " << child << " outlived the command";
}

TEST_F(ProcTest, EndedContextRunsNothing) {
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  cancel();
  fs::path marker = dir_ / "marker";
  errors::Error err = RunShell(ctx, "touch " + marker.string());
  // The context was cancelled before the call, so Run fails with Canceled, and the missing marker
  // shows the command never started.
  EXPECT_EQ(err, errors::Canceled());
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace morra::proc
