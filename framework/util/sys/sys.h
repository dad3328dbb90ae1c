// Facts about the host and the process: the host's name and the processors
// the process may run on.
#pragma once

#include <string>

namespace morra::sys {

// The host's name as the kernel reports it; empty when it cannot be read.
std::string HostName();

// The number of logical processors the process may run on (its CPU affinity
// mask, not the machine's total). Counted on first use and cached for the
// life of the process; at least 1.
int NumCPU();

}  // namespace morra::sys
