/*
 * Tests the application's run from start to stop. A Recorder installed as the process logger keeps
 * the log lines, and the fake server and plugin hooks add their own lines to the same list, so a
 * test can compare the exact order of the start and stop steps. Harness builds an application on a
 * loopback ephemeral port with the HTTP and command channels disabled and runs it on a thread. It
 * ends the run either by raising SIGUSR1 or by cancelling the options' context. The tests check
 * which error wins when hooks or plugins fail, what a bind failure does, and the information
 * record.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "framework/instance.h"
#include "framework/pkg/log/logger.h"
#include "framework/util/sys/flag.h"
#include "framework/util/sys/signal.h"

namespace morra::framework {
namespace {

using namespace std::chrono_literals;

// The harness ends runs with SIGUSR1; blocked before any thread exists.
const bool usr1Blocked = (sys::BlockSignals({SIGUSR1}), true);

// Keeps every log line as "LEVEL message" and lets events from the hooks
// interleave with them, so the order of the whole sequence can be read.
class Recorder final : public log::Logger {
 public:
  // Only info level and above are kept, so debug output never enters the list and the expected
  // sequences leave it out.
  bool Enabled(int level) const override { return level >= log::kInfo; }
  void Output(int level, std::string_view message) override {
    // Stored as level text, a space, then the message, for example "INFO server started" or "WARN
    // server start error: ...".
    Note(std::string(log::LevelText(level)) + " " + std::string(message));
  }
  void Prefix(std::string_view) override {}
  void SetLevel(int) override {}

  void Note(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Hands back the lines and leaves the list empty, so each test compares only what it produced
    // itself.
    return std::exchange(lines_, {});
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    // Called from the test thread while the runner thread is still logging, hence the lock.
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::mutex mu_;  // log lines arrive from any thread
  std::vector<std::string> lines_;
};

// The function-local static creates the recorder and installs it as the logger once, on first use
// by any test.
Recorder& recorder() {
  static auto* r = [] {
    auto shared = std::make_shared<Recorder>();
    log::SetLogger(shared);
    return shared.get();
  }();
  return *r;
}

class FakeServer final : public Server {
 public:
  FakeServer(errors::Error start, errors::Error stop) : start_(start), stop_(stop) {}
  errors::Error Start(const sync::Context& ctx) override {
    recorder().Note("hook Start");
    // Keeps the context so Stop and the test can later see whether it has ended; "context live" in
    // the expected output shows Stop runs before that context is cancelled.
    ctx_ = ctx;
    return start_;
  }
  errors::Error Stop() override {
    recorder().Note(std::string("hook Stop, context ") + (ctx_.Done() ? "done" : "live"));
    return stop_;
  }
  sync::Context ctx_ = sync::Context::Background();

 private:
  errors::Error start_, stop_;
};

class FakePlugin final : public Plugin {
 public:
  explicit FakePlugin(std::string failing) : failing_(std::move(failing)) {}
  errors::Error AfterStart() override { return call("AfterStart"); }
  errors::Error AfterStop() override { return call("AfterStop"); }
  errors::Error BeforeStart() override { return call("BeforeStart"); }
  errors::Error BeforeStop() override { return call("BeforeStop"); }
  errors::Error Mount(const sync::Context&) override { return call("Mount"); }
  std::string Name() override { return "fake"; }
  errors::Error Umount() override { return call("Umount"); }

 private:
  errors::Error call(const std::string& hook) {
    recorder().Note("plugin " + hook);
    // Only the hook named by failing_ returns an error, with the message "<hook> failed"; an empty
    // name makes every hook succeed.
    return hook == failing_ ? errors::Error(hook + " failed") : errors::Error();
  }
  std::string failing_;
};

// Runs an application on loopback with an ephemeral port and neither
// channel, stopping it through its options' context.
struct Harness {
  explicit Harness(std::shared_ptr<Server> hook, std::vector<Option> extra = {}) {
    // Drops lines left over from earlier tests or harnesses.
    recorder().Take();
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    stop = cancel;
    std::vector<Option> setters = {WithName("git.example.org/telephony/morra", "0.0.2"),
                                   WithAddress("127.0.0.1", 0),
                                   WithDisableHttp(),
                                   WithDisableCommand(),
                                   WithContext(ctx),
                                   WithSignals({SIGUSR1})};
    if (hook) setters.push_back(WithServer(hook));
    // Extras are appended last, so they override the defaults above; the bind test's WithAddress
    // replaces port 0 this way.
    for (auto& o : extra) setters.push_back(o);
    app = New(setters);
  }
  errors::Error RunUntilStarted() {
    runner = std::thread([this] {
      // done fires only after Run has returned and result holds its error.
      result = app->Run();
      done.Fire();
    });
    // Polls every 10ms for up to 500 rounds, about 5 seconds, until the start line appears or Run
    // has already returned.
    for (int i = 0; i < 500 && !recorder().Has("INFO server started") && !done.Fired(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return errors::Error();
  }
  // Ends the wait as a signal does.
  errors::Error StopAndWait() {
    // SIGUSR1 is blocked by usr1Blocked's initializer before any thread exists, so the signal
    // waits for the application's signal wait instead of taking its default action of ending the
    // process.
    EXPECT_TRUE(usr1Blocked);
    kill(getpid(), SIGUSR1);
    runner.join();
    return result;
  }
  // Ends the wait by ending the options' context instead.
  errors::Error CancelAndWait() {
    // Cancels the context that WithContext handed to the options, which ends the run's wait
    // without a signal.
    stop();
    runner.join();
    return result;
  }
  std::shared_ptr<Application> app;
  sync::CancelFunc stop;
  std::thread runner;
  errors::Error result;
  sync::Signal done;
};

TEST(LifecycleTest, StartAndStopInOrder) {
  auto hook = std::make_shared<FakeServer>(errors::Error(), errors::Error());
  Harness h(hook);
  h.app->Plugins().Store("p", std::make_shared<FakePlugin>(""));
  // A null plugin entry adds no lines: the expected sequence has the hook calls of "p" only.
  h.app->Plugins().Store("nothing", nullptr);
  h.RunUntilStarted();
  ASSERT_FALSE(h.done.Fired());
  EXPECT_EQ(h.app->Healthy(), "Healthy");
  EXPECT_EQ(h.StopAndWait(), errors::Error());
  EXPECT_EQ(recorder().Take(),
            (std::vector<std::string>{"INFO server starting", "INFO server listen on: 127.0.0.1:0",
                                      "plugin BeforeStart", "hook Start", "plugin AfterStart",
                                      "INFO server started", "INFO server stopping",
                                      "hook Stop, context live", "plugin BeforeStop",
                                      "plugin AfterStop", "INFO server stopped"}));
  // The context given to Start is done after the run, with the cause "stopping", even though it
  // was still live inside Stop.
  EXPECT_TRUE(hook->ctx_.Done());
  EXPECT_EQ(hook->ctx_.Cause().message(), "stopping");
  EXPECT_EQ(h.app->Healthy(), "Unavailable");
}

TEST(LifecycleTest, HookStartFailureEndsTheRunWithoutStopping) {
  auto hook = std::make_shared<FakeServer>(errors::Error("redis down"), errors::Error());
  Harness h(hook);
  h.app->Plugins().Store("p", std::make_shared<FakePlugin>("BeforeStart"));
  // Run is called on this thread because a start failure makes it return at once. The hook's error
  // replaces the plugin's BeforeStart failure, and no stop steps follow.
  EXPECT_EQ(h.app->Run().message(), "redis down");
  EXPECT_EQ(recorder().Take(),
            (std::vector<std::string>{"INFO server starting", "INFO server listen on: 127.0.0.1:0",
                                      "plugin BeforeStart", "hook Start",
                                      "WARN server start error: redis down"}));
}

TEST(LifecycleTest, HookStopFailureIsLoggedButTheGatewayDecides) {
  auto hook = std::make_shared<FakeServer>(errors::Error(), errors::Error("flush failed"));
  Harness h(hook);
  h.RunUntilStarted();
  EXPECT_EQ(h.StopAndWait(), errors::Error());
  auto lines = recorder().Take();
  // Only the last four lines are compared; the stop error is logged as a warning while the run's
  // result stays empty.
  std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"INFO server stopping", "hook Stop, context live",
                                            "WARN app server stop error: flush failed",
                                            "INFO server stopped"}));
}

TEST(LifecycleTest, PluginFailuresAndWhoWins) {
  // A BeforeStart failure is replaced by the hook's successful start.
  {
    Harness h(std::make_shared<FakeServer>(errors::Error(), errors::Error()));
    h.app->Plugins().Store("p", std::make_shared<FakePlugin>("BeforeStart"));
    h.RunUntilStarted();
    ASSERT_FALSE(h.done.Fired());
    EXPECT_EQ(h.StopAndWait(), errors::Error());
  }
  // Without a hook it stands: the run ends after "server started", no stop.
  {
    Harness h(nullptr);
    h.app->Plugins().Store("p", std::make_shared<FakePlugin>("BeforeStart"));
    // Without a hook, Run returns the BeforeStart failure right after logging "INFO server
    // started".
    EXPECT_EQ(h.app->Run().message(), "BeforeStart failed");
    auto lines = recorder().Take();
    EXPECT_EQ(lines.back(), "INFO server started");
  }
  // An AfterStart failure stands even with a hook.
  {
    Harness h(std::make_shared<FakeServer>(errors::Error(), errors::Error()));
    h.app->Plugins().Store("p", std::make_shared<FakePlugin>("AfterStart"));
    // An AfterStart failure ends Run before any stop step is logged.
    EXPECT_EQ(h.app->Run().message(), "AfterStart failed");
    EXPECT_FALSE(recorder().Has("INFO server stopping"));
  }
  // An AfterStop failure becomes the run's result.
  {
    Harness h(std::make_shared<FakeServer>(errors::Error(), errors::Error()));
    h.app->Plugins().Store("p", std::make_shared<FakePlugin>("AfterStop"));
    h.RunUntilStarted();
    // Cancelling rather than signalling also runs the full stop sequence, and the AfterStop
    // failure becomes the result.
    EXPECT_EQ(h.CancelAndWait().message(), "AfterStop failed");
    EXPECT_TRUE(recorder().Has("INFO server stopped"));
  }
}

TEST(LifecycleTest, BindFailureNeverStartsTheHook) {
  // Holds a loopback port with a raw socket so that the application's bind on the same port fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel choose; getsockname then reads back which port it chose.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  auto hook = std::make_shared<FakeServer>(errors::Error(), errors::Error());
  Harness h(hook, {WithAddress("127.0.0.1", port)});
  // A non-empty error tests as true.
  EXPECT_TRUE(h.app->Run());
  auto lines = recorder().Take();
  // Only "server starting" and the listen line appear: no plugin or hook step runs after the bind
  // fails.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO server listen on: 127.0.0.1:" + std::to_string(port));
  // Closed only after Run, so the port stays taken for the whole attempt.
  close(fd);
}

TEST(LifecycleTest, InformationRecord) {
  auto meta = std::make_shared<MetadataMap>(MetadataMap{{"team", "ops"}});
  Harness h(nullptr, {WithMetadata(meta)});
  h.RunUntilStarted();
  const Info& info = h.app->info();
  EXPECT_EQ(info.ID, "git.example.org/telephony/morra");
  EXPECT_EQ(info.Version, "0.0.2");
  EXPECT_EQ(info.Status, "Healthy");
  // The record holds the same map object the options were given, so the fields filled at start can
  // be read through meta.
  EXPECT_EQ(info.Metadata, meta);  // the options' own map
  EXPECT_EQ((*meta)["team"], "ops");
  // Filled at start: os, the short name taken after the last slash of the name, compiler, CPU
  // count, and upTime as text of exactly 19 characters.
  EXPECT_EQ((*meta)["os"], "linux");
  EXPECT_EQ((*meta)["shortName"], "morra");
  EXPECT_EQ((*meta)["compiler"].rfind("g++ ", 0), 0u);
  EXPECT_GT(std::stoi((*meta)["numOfCPU"]), 0);
  EXPECT_EQ((*meta)["upTime"].size(), 19u);
  State s = h.app->RunState();
  EXPECT_EQ(s.Name, "git.example.org/telephony/morra");
  EXPECT_EQ(s.Gateway.Accepting, 1);
  EXPECT_EQ(h.StopAndWait(), errors::Error());
}

TEST(LifecycleTest, CliSwitchIsIgnoredWhenTheCommandChannelIsDisabled) {
  std::ostringstream err;
  // The -cli switch lives on the process-wide command line, so the test sets it here and resets it
  // to false at the end to leave later tests unaffected.
  ASSERT_EQ(sys::CommandLine().Parse({"-cli"}, err), sys::FlagSet::Outcome::kOk);
  ASSERT_TRUE(CliSwitch());
  // The harness disables the command channel: the service starts as usual
  // instead of the process turning into a shell client.
  auto hook = std::make_shared<FakeServer>(errors::Error(), errors::Error());
  Harness h(hook);
  h.RunUntilStarted();
  EXPECT_TRUE(recorder().Has("hook Start"));
  EXPECT_EQ(h.StopAndWait(), errors::Error());
  ASSERT_EQ(sys::CommandLine().Parse({"-cli=false"}, err), sys::FlagSet::Outcome::kOk);
}

TEST(LifecycleTest, ListenAddressText) {
  EXPECT_EQ(ListenAddress("::1", 18080), "[::1]:18080");
  EXPECT_EQ(ListenAddress("10.0.0.5", 18080), "10.0.0.5:18080");
  // An empty host gives just the colon and port; an IPv6 host gets brackets.
  EXPECT_EQ(ListenAddress("", 18080), ":18080");
}

}  // namespace
}  // namespace morra::framework
