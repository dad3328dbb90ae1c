#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "framework/entry/cli/client.h"
#include "framework/instance.h"

namespace morra::framework {
namespace {

using namespace std::chrono_literals;

// Sends raw bytes to the port and reads until the peer closes or goes quiet.
std::string exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return "connect failed";
  }
  (void)!write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 1000) == 1) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// The status code of an HTTP reply; empty when it is not one.
std::string status(const std::string& reply) {
  return reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12 ? reply.substr(9, 3) : "";
}

std::string body(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// Runs the command lines through the shell client, as a user piping them in.
std::string shell(const std::string& address, const std::string& lines) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  (void)!write(p[1], lines.data(), lines.size());
  close(p[1]);
  int saved = dup(0);
  dup2(p[0], 0);
  clearerr(stdin);  // the previous shell left the stream at its end
  close(p[0]);
  testing::internal::CaptureStdout();
  auto client = cli::NewClient(sync::Context::Background(), address);
  if (client.ok()) {
    (void)(*client)->Shell();
    (*client)->Close();
  }
  std::string out = testing::internal::GetCapturedStdout();
  dup2(saved, 0);
  close(saved);
  return out;
}

// Tells when the start sequence has passed its last plug-in walk.
class StartedPlugin final : public Plugin {
 public:
  errors::Error AfterStart() override {
    started.Fire();
    return errors::Error();
  }
  errors::Error AfterStop() override { return errors::Error(); }
  errors::Error BeforeStart() override { return errors::Error(); }
  errors::Error BeforeStop() override { return errors::Error(); }
  errors::Error Mount(const sync::Context&) override { return errors::Error(); }
  std::string Name() override { return "started"; }
  errors::Error Umount() override { return errors::Error(); }
  sync::Signal started;
};

// A running application on a loopback port with both channels.
struct Running {
  explicit Running(std::vector<Option> extra) {
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    stop = cancel;
    std::vector<Option> setters = {WithName("example.org/x/morra", "0.0.2"),
                                   WithAddress("127.0.0.1", 0), WithContext(ctx)};
    for (auto& o : extra) setters.push_back(o);
    app = New(setters);
    auto plugin = std::make_shared<StartedPlugin>();
    app->Plugins().Store("started", plugin);
    runner = std::thread([this] { result = app->Run(); });
    EXPECT_TRUE(plugin->started.WaitFor(10s));
    std::string addr = app->ListenAddr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~Running() {
    stop();
    runner.join();
  }
  std::shared_ptr<Application> app;
  sync::CancelFunc stop;
  std::thread runner;
  errors::Error result;
  int port = 0;
};

const char* const kHealthyPost = "POST /-/healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(EndpointTest, BothEndpointsOnBothChannels) {
  Running r({});
  EXPECT_EQ(body(exchange(r.port, kHealthyPost)), "{\"code\":0,\"data\":\"Healthy\"}\n");
  std::string state =
      body(exchange(r.port, "POST /-/run/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(state.find("\"name\":\"example.org/x/morra\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"accepting\":1"), std::string::npos) << state;

  std::string out = shell("127.0.0.1:" + std::to_string(r.port), "- healthy\n- run state\n");
  EXPECT_NE(out.find("\nHealthy\n"), std::string::npos) << out;
  EXPECT_NE(out.find("example.org/x/morra"), std::string::npos) << out;
  // Without debug mode there are no profiling routes.
  EXPECT_EQ(status(exchange(r.port, "GET /debug/pprof/ HTTP/1.0\r\n\r\n")), "404");
}

TEST(EndpointTest, DisableStateApiRemovesBothPathsFromBothChannels) {
  Running r({WithDisableStateApi()});
  EXPECT_EQ(status(exchange(r.port, kHealthyPost)), "404");
  EXPECT_EQ(status(exchange(r.port, "POST /-/run/state HTTP/1.0\r\n\r\n")), "404");
  std::string out = shell("127.0.0.1:" + std::to_string(r.port), "- healthy\n- run state\n");
  EXPECT_EQ(out.find("\nHealthy\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR("), std::string::npos) << "[" << out << "]";
}

TEST(EndpointTest, DirectListenerSwitches) {
  // Unrecognised bytes are dropped by the gateway...
  {
    Running r({});
    EXPECT_EQ(exchange(r.port, "XYZ / HTTP/1.0\r\n\r\n"), "");
  }
  // ...but reach the HTTP channel when it is the direct listener.
  {
    Running r({WithEnableDirectHttp()});
    EXPECT_EQ(exchange(r.port, "XYZ / HTTP/1.0\r\n\r\n").substr(0, 7), "HTTP/1.");
  }
  // With both switches the command listener, brought up last, stays direct.
  {
    Running r({WithEnableDirectHttp(), WithEnableDirectCommand()});
    EXPECT_EQ(exchange(r.port, kHealthyPost).find("HTTP/1."), std::string::npos);
  }
}

TEST(EndpointTest, HealthWords) {
  struct Case {
    int accepting, processing;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{1, 1, "Healthy"},
                                         {0, 1, "NoAccepting"},
                                         {1, 0, "NoProgress"},
                                         {0, 0, "Unavailable"},
                                         {2, 1, "NoAccepting"}}) {
    entry::StateSnapshot s;
    s.Accepting = c.accepting;
    s.Processing = c.processing;
    EXPECT_EQ(HealthWord(s), c.want) << c.accepting << "," << c.processing;
  }
}

}  // namespace
}  // namespace morra::framework
