// Runs the call-event service alone, as the program would once started:
// the service's settings from the environment, Start, then Stop on SIGINT or
// SIGTERM. Used by run.sh when the program itself is not built.
#include <csignal>
#include <cstdio>

#include "framework/util/sync/context.h"
#include "server/server.h"

int main() {
  using namespace morra;
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto service = server::New();
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  if (auto err = service->Start(ctx); err) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "service started\n");
  int sig = 0;
  sigwait(&set, &sig);
  service->Stop();
  cancel();
  return 0;
}
