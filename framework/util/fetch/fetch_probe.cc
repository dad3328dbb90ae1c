// Runs one GET through the shared client and prints what the process's
// client did with it, so tests can start it with different environments
// (the client's settings are fixed when a process starts).
#include <chrono>
#include <cstdio>

#include "framework/util/fetch/fetch.h"

int main(int argc, char** argv) {
  using namespace morra;
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetch_probe URL\n");
    return 2;
  }
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(fetch::ClientTimeout());
  auto start = std::chrono::steady_clock::now();
  auto response = fetch::Get(sync::Context::Background(), argv[1]);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (response.ok()) {
    std::printf("timeout_ms=%lld took_ms=%lld status=%d\n", static_cast<long long>(timeout.count()),
                static_cast<long long>(took.count()), response->StatusCode);
  } else {
    std::printf("timeout_ms=%lld took_ms=%lld error_kind=%d error=%s\n",
                static_cast<long long>(timeout.count()), static_cast<long long>(took.count()),
                static_cast<int>(response.error().kind()), response.error().message().c_str());
  }
  return 0;
}
