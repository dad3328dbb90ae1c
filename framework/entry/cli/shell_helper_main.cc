// Runs the shell client against the address given as the only argument, as
// the program does for its interactive mode; used by the shell tests.
#include <cstdio>

#include "framework/entry/cli/client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
    return 2;
  }
  auto client = morra::cli::NewClient(morra::sync::Context::Background(), argv[1]);
  if (!client.ok()) return 1;
  auto err = (*client)->Shell();
  if (err) {
    std::printf("%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
