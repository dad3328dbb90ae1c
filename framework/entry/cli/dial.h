// Dialing for the shell client: "network://address", or a TCP address alone.
#pragma once

#include <string_view>

#include "framework/entry/conn.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::cli {

// Connects to "network://address" ("tcp", "tcp4", "tcp6" or "unix") or to a
// TCP "host:port"; an empty host is the local host. Gives up when ctx ends.
errors::Result<entry::ConnPtr> dialContext(const sync::Context& ctx, std::string_view address);

}  // namespace morra::cli
