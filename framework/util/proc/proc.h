// Running outside programs under a context. Each program runs in a process
// group of its own, so that when the context ends the whole group (the
// program and everything it started) is killed at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::proc {

// Runs `path` with `args` (args[0] included) with the process's environment
// and working directory, standard input from /dev/null, standard output and
// standard error together into a pipe that is read as it comes and thrown
// away. Returns when the program has ended and its output pipe is closed, or
// promptly after ctx ends (the group is then killed with SIGKILL).
//
// The failure texts: "exit status N" for a non-zero exit, "signal: NAME" for
// a program ended by a signal ("signal: killed"), "fork/exec PATH: REASON"
// when it cannot be started.
errors::Error Run(const sync::Context& ctx, const std::string& path,
                  const std::vector<std::string>& args);

// Run("/bin/bash", {"bash", "-c", command}).
errors::Error RunShell(const sync::Context& ctx, std::string_view command);

// "killed", "terminated", "interrupt", ...: a signal's name as failure texts write it.
std::string SignalName(int signal_number);

}  // namespace morra::proc
