// Test helper: the number of descriptors open in this process.
#pragma once

#include <dirent.h>

namespace morra::entry {

inline int OpenDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) n++;
  closedir(dir);
  return n;
}

}  // namespace morra::entry
