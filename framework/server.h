// The application's server hook: the program's own work, started once the
// management port is up and stopped first when the application stops.
#pragma once

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::framework {

class Server {
 public:
  virtual ~Server() = default;
  // Starts the hook's work bound to ctx (the application context) and
  // returns once started.
  virtual errors::Error Start(const sync::Context& ctx) = 0;
  // Stops the hook's work.
  virtual errors::Error Stop() = 0;
};

}  // namespace morra::framework
