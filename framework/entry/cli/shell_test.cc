// The shell client in a real pseudo-terminal against a real server.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "framework/entry/cli/client.h"
#include "framework/entry/cli/server.h"
#include "framework/entry/cli/test_support.h"

namespace morra::cli {
namespace {

using value::Value;

// A child process running the shell helper on a pseudo-terminal.
class Terminal {
 public:
  explicit Terminal(const std::string& address) {
    // forkpty gives the child a pseudo-terminal as its standard streams, so the helper runs in its
    // interactive mode.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("LANG", "C.UTF-8", 1);
      setenv("TERM", "xterm", 1);
      execl(SHELL_HELPER, "morra", address.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec fails.
      _exit(127);
    }
  }
  ~Terminal() {
    // A child already reaped by exitStatus is not killed.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  void type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads until the output since the last call contains `text` or 10 s pass;
  // returns everything read since the last call.
  std::string waitFor(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      // A timeout or an interrupted poll just rechecks the deadline.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;  // the child ended (EIO on Linux)
      seen_.append(buf, static_cast<size_t>(n));
    }
    std::string out = seen_;
    size_t at = seen_.find(text);
    // Output after the match is kept for the next call, so consecutive waits do not see the same
    // text twice.
    seen_ = at == std::string::npos ? "" : seen_.substr(at + text.size());
    EXPECT_NE(at, std::string::npos) << "waiting for: " << text << "\nseen: " << out;
    return out;
  }

  // Waits for the child's exit status (-1 after 10 s).
  int exitStatus() {
    // 1000 rounds of a 10 ms poll gives a bound of about 10 s.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A child killed by a signal reports 128 plus the signal number.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Keep draining so the child never blocks on a full terminal.
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) seen_.append(buf, static_cast<size_t>(n));
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return -1;
  }
  const std::string& rest() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string seen_;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These become the name and version in the banner, "morra(9.9)".
    setenv("QIR_NAME", "morra", 1);
    setenv("QIR_VERSION", "9.9", 1);
    server = New(sync::Context::Background());
    server->Handle("/-/healthy", "", [](Context& c) { return c.Success(Value("Healthy")); });
    server->Handle("/-/run/state", "", [](Context& c) { return c.Success(Value("state")); });
    server->Handle("/big", "",
                   [](Context& c) { return c.Success(Value(std::string(70000, 'b') + "END")); });
    listener = testing::listenLoopback();
    serving = std::thread([this] { server->Serve(listener); });
  }
  void TearDown() override {
    server->Shutdown();
    serving.join();
  }

  std::shared_ptr<Server> server;
  std::shared_ptr<entry::TcpListener> listener;
  std::thread serving;
};

TEST_F(ShellTest, BannerCommandsCompletionAndExit) {
  Terminal t(listener->Addr());
  std::string banner = t.waitFor("morra> ");
  // Output goes through the terminal, so lines end in "\r\n".
  EXPECT_NE(banner.find("Welcome to the morra(9.9) monitor\r\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("Your connection id is 1\r\n"), std::string::npos);
  EXPECT_NE(banner.find("Last login: "), std::string::npos);
  EXPECT_NE(banner.find(" from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(
      banner.find(
          "Type 'help' for help. Type 'exit' for quit. Type 'cls' to clear input statement.\r\n"),
      std::string::npos);

  t.type("  - healthy  \r");
  t.waitFor("Healthy\r\n");
  t.waitFor("morra> ");

  // Tab: the only candidate replaces the text before the cursor.
  t.type("-   ru\t");
  t.waitFor("run");  // the editor redraws only what changed
  t.type(" st\t\r");
  t.waitFor("state\r\n");
  t.waitFor("morra> ");

  t.type("nope\r");
  t.waitFor("ERROR(4004): Command nope not found\r\n");

  t.type("big\r");
  std::string big = t.waitFor("END\r\n");
  EXPECT_NE(big.find(std::string(1000, 'b')), std::string::npos);

  // "cls" is handled by the shell: it clears the screen and sends nothing.
  t.type("cls\r");
  t.waitFor("\x1b[2J");
  t.waitFor("morra> ");

  // History: Ctrl+P brings back the last sent line, not the built-in "cls"
  // nor the empty line.
  t.type("\r");
  t.waitFor("morra> ");
  // Ctrl+P recalls "big", which is why its "END" appears again.
  t.type("\x10\r");
  t.waitFor("END\r\n");
  t.waitFor("morra> ");

  // Upper case still exits.
  t.type("EXIT\r");
  t.waitFor("Bye Bye\r\n");
  EXPECT_EQ(t.exitStatus(), 0);
}

TEST_F(ShellTest, CtrlCMakesThePromptFail) {
  Terminal t(listener->Addr());
  t.waitFor("morra> ");
  // Ctrl+C mid-line aborts the prompt and the helper exits with status 1.
  t.type("half a line\x03");
  t.waitFor("prompt aborted");
  EXPECT_EQ(t.exitStatus(), 1);
}

TEST_F(ShellTest, ServerGoneWhileIdle) {
  Terminal t(listener->Addr());
  t.waitFor("morra> ");
  // The connection is closed while the shell waits at its prompt.
  server->Shutdown();
  // Give the reader a moment to see the end of the connection; a line typed
  // before that is sent and its wait ends silently.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.type("- healthy\r");
  t.waitFor("Bye Bye\r\n");
  EXPECT_EQ(t.exitStatus(), 0);
}

TEST_F(ShellTest, SeveralCandidatesAreListed) {
  Terminal t(listener->Addr());
  t.waitFor("morra> ");
  t.type("- \t");
  std::string listed = t.waitFor("- healthy");
  t.type(
      "\x15"
      "exit\r");  // Ctrl+U clears the line
  t.waitFor("Bye Bye");
  EXPECT_NE(listed.find("- run"), std::string::npos) << listed;
  EXPECT_EQ(t.exitStatus(), 0);
}

// Runs the helper with standard input from a pipe; returns its output and
// exit status.
std::pair<std::string, int> runPiped(const std::string& address, const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdin and stdout become the pipes, so the helper sees no terminal.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl(SHELL_HELPER, "morra", address.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end gives the helper end-of-input after the last line.
  close(in[1]);
  std::string text;
  char buf[4096];
  // Reads until the child closes its output, at exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(ShellTest, LinesFromAPipe) {
  auto [text, status] = runPiped(listener->Addr(), "- healthy\n\nnope\n");
  EXPECT_EQ(status, 0) << text;
  // Without a terminal, lines end in a plain "\n".
  EXPECT_NE(text.find("Welcome to the morra(9.9) monitor\n"), std::string::npos) << text;
  // The empty line produces no output between the two replies.
  EXPECT_NE(text.find("Healthy\nERROR(4004): Command nope not found\n"), std::string::npos) << text;
}

TEST_F(ShellTest, OverlongLineEndsTheShell) {
  // A single 70000-byte line makes the helper fail with status 1.
  auto [text, status] = runPiped(listener->Addr(), std::string(70000, 'a') + "\n");
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find("multiple Read calls return no data or error"), std::string::npos);
}

TEST(ShellFailureTest, ConnectFailure) {
  auto listener = testing::listenLoopback();
  std::string address = listener->Addr();
  // Releasing the listener leaves nothing listening at the address, so connecting is refused.
  listener.reset();  // nothing listens there any more
  auto [text, status] = runPiped(address, "");
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find("connect: Connection refused"), std::string::npos) << text;
}

TEST(ShellFailureTest, ServerClosesBeforeTheHandshakeReply) {
  auto listener = testing::listenLoopback();
  std::thread closer([&] {
    auto c = listener->Accept();
    // The connection is accepted and closed at once, so the client never gets a handshake reply.
    if (c.ok()) (*c)->Close();
  });
  auto [text, status] = runPiped(listener->Addr(), "- healthy\n");
  closer.join();
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find("connection closed before the handshake reply"), std::string::npos) << text;
}

TEST(ClientTest, Rfc822Time) {
  value::Time t;
  t.instant = std::chrono::system_clock::time_point(std::chrono::seconds(1742364309));
  t.utc_offset_seconds = 0;
  t.zone_name = "UTC";
  EXPECT_EQ(formatRfc822(t), "19 Mar 25 06:05 UTC");
  t.zone_name = "";
  t.utc_offset_seconds = 8 * 3600 + 45 * 60;  // not the local zone's offset
  // With no zone name, the offset is printed as signed hours and minutes, and the clock moves by
  // it.
  EXPECT_EQ(formatRfc822(t), "19 Mar 25 14:50 +0845");
  t.utc_offset_seconds = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(formatRfc822(t), "19 Mar 25 02:35 -0330");
}

}  // namespace
}  // namespace morra::cli
