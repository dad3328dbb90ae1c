// The application: one per process (see instance.h). Run starts the gateway,
// the HTTP and command channels, the program's server hook and the
// management endpoints, waits for a termination signal and stops everything
// in a fixed order.
//
// Threads: Run, and everything it calls in the start and stop sequences,
// runs on the caller's thread (the program's main thread). The serve tasks
// of both channels run in the application's wait group; the handlers that
// Handle registers run on the channels' connection tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/context.h"
#include "framework/entry/gateway.h"
#include "framework/options.h"
#include "framework/pkg/log/logger.h"
#include "framework/plugin.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"
#include "framework/util/sync/sync.h"
#include "framework/util/value/value.h"

namespace morra::http {
class Server;
}
namespace morra::cli {
class Server;
}

namespace morra::framework {

// The application's information record, built at start.
struct Info {
  std::string ID;                         // "id"
  std::string Name;                       // "name"
  std::string Version;                    // "version"
  std::string VcsVersion;                 // "vcsVersion", left empty
  std::string Status;                     // "status"
  std::string Address;                    // "address"
  int64_t Port = 0;                       // "port"
  std::shared_ptr<MetadataMap> Metadata;  // "metadata": the options' own map
};
value::Value ToValue(const Info& info);

// The run-state record the "/-/run/state" endpoint answers with.
struct State {
  std::string ID;                // "id"
  std::string Name;              // "name"
  std::string Version;           // "version"
  std::string Uptime;            // "uptime", a duration text
  entry::StateSnapshot Gateway;  // "gateway"
};
value::Value ToValue(const State& state);

// The health word for the gateway's counters: "Healthy" (accepting and
// processing), "NoAccepting", "NoProgress" or "Unavailable" (neither).
std::string HealthWord(const entry::StateSnapshot& s);

// "[address]:port" when the address contains ":", else "address:port".
std::string ListenAddress(const std::string& address, int64_t port);

class Application {
 public:
  // Prefer New or Init (instance.h). Blocks the run's signals in the calling
  // thread, so that threads started later inherit the mask.
  explicit Application(Options opts);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The whole run: the start sequence, the wait for a signal (or for the
  // application context to end), the stop sequence. Returns a start failure
  // at once, else the stop sequence's result. Call once.
  errors::Error Run();

  // Registers the handler on both channels at the path: HTTP "POST" and a
  // command of the same path. Call from the start sequence's thread.
  void Handle(const std::string& path, HandleFunc handler);
  // "Healthy", "NoAccepting", "NoProgress" or "Unavailable", from the
  // gateway's counters. Safe from any thread once started.
  std::string Healthy() const;
  // The process-wide logger.
  log::Logger& Log() const;
  PluginRegistry& Plugins() { return plugins_; }

  const Options& options() const { return opts_; }
  // The information record; filled by the start sequence.
  const Info& info() const { return info_; }
  // The run-state record as of now.
  State RunState() const;
  // The gateway's bound address ("127.0.0.1:41234") once it has started;
  // empty before.
  std::string ListenAddr() const;

 private:
  errors::Error preStart();
  errors::Error preStop();
  errors::Error httpServe();
  errors::Error commandServe();
  errors::Error gotoInteractive();
  Info buildInfo();
  void registerProfiling();
  // Runs serve in the wait group and waits 200 ms for it to fail: its
  // outcome when it ended within that time, else none (the channel is up).
  errors::Error probeServe(std::function<errors::Error()> serve);

  sync::Context ctx_ = sync::Context::Background();
  sync::CancelCauseFunc cancelFunc_;
  Options opts_;
  std::shared_ptr<entry::Gateway> gateway_;
  std::shared_ptr<http::Server> http_;
  std::shared_ptr<cli::Server> command_;
  std::chrono::system_clock::time_point uptime_;
  std::chrono::steady_clock::time_point started_;  // the same instant, for spans
  Info info_;
  PluginRegistry plugins_;
  sync::WaitGroup waitGroup_;
  sync::OnceFlag exitFlag_;
};

}  // namespace morra::framework
