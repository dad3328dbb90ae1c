// A minimal loopback TCP listener behind entry::Listener, for tests and the
// benchmark server (the gateway owns the real one).
#pragma once

#include <memory>
#include <string>

#include "framework/entry/conn.h"
#include "framework/util/errors/errors.h"

namespace morra::http::testing {

// Listens on 127.0.0.1 at port (0: a free port). Connections have
// TCP_NODELAY set; Close on a connection or the listener wakes a blocked
// Read or Accept.
errors::Result<entry::ListenerPtr> ListenLoopback(int port = 0);
// The port of a listener made by ListenLoopback.
int PortOf(const entry::Listener& listener);

}  // namespace morra::http::testing
