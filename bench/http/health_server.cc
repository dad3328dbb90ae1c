// The management health endpoint alone, for load tests: POST /-/healthy
// answers Success("Healthy") with the cross-origin headers.
//   http_health_server [PORT]     (0 or none: a free port)
// Prints "listening on 127.0.0.1:PORT" and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "framework/entry/http/server.h"
#include "framework/entry/http/testing/tcp.h"

int main(int argc, char** argv) {
  using namespace morra;
  int port = argc > 1 ? std::atoi(argv[1]) : 0;

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto server = http::New(ctx);
  server->Handle("POST", "/-/healthy", [](http::Context& c) { return c.Success("Healthy"); });

  auto listener = http::testing::ListenLoopback(port);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*listener)->Addr().c_str());
  std::fflush(stdout);

  std::thread serving([&] { server->Serve(*listener); });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  cancel();
  server->Shutdown();
  serving.join();
  return 0;
}
