/*
 * Reports the host name and the number of processors the process may use; the count is computed
 * once in a function-local static.
 */
#include "framework/util/sys/sys.h"

#include <sched.h>
#include <unistd.h>

#include <climits>

namespace morra::sys {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is
  // truncated.
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return std::string(name);
}

namespace {

int countAvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Used when the affinity query fails or reports zero; 1 is the last fallback.
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace

int NumCPU() {
  static const int count = countAvailableProcessors();
  return count;
}

}  // namespace morra::sys
