// The application's settings: read from the environment once, when the
// application object is created, then changed by the option setters the
// program passes in (a setter wins over the environment).
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/server.h"
#include "framework/util/sync/context.h"

namespace morra::framework {

using MetadataMap = std::map<std::string, std::string>;

// The signals that end the run's wait unless a setter says otherwise. The
// kill signal cannot be caught; in practice the first three end it.
inline const std::vector<int>& DefaultSignals() {
  static const std::vector<int> signals = {SIGTERM, SIGINT, SIGQUIT, SIGKILL};
  return signals;
}

struct Options {
  std::string Name;          // "QIR_NAME"; default the host's name
  std::string Version;       // "QIR_VERSION"; default "0.0.1"
  std::string Address;       // "QIR_ADDRESS", "ZEQ_ADDRESS"; default the internal address
  int64_t Port = 18080;      // "QIR_PORT", "HTTP_PORT", "ZEQ_PORT"
  bool EnableDebug = false;  // "QIR_DEBUG", "ZEQ_DEBUG": adds the profiling routes
  bool DisableHttp = false;
  bool EnableDirectHttp = false;
  bool DisableCommand = false;  // also disables the -cli switch
  bool EnableDirectCommand = false;
  bool DisableStateApi = false;
  // Shared: the information record built at start holds this same map.
  std::shared_ptr<MetadataMap> Metadata;
  sync::Context Context = sync::Context::Background();
  std::vector<int> Signals;  // empty is read as DefaultSignals()
  std::shared_ptr<Server> server;
  std::string shortName;  // cache of ShortName()

  // The text after the last "/" of Name (all of Name when it has none),
  // computed on first use and cached: a later change of Name does not change
  // it. Not safe to call concurrently with itself.
  std::string ShortName();
};

// An option setter: receives the record being built and may change any field.
using Option = std::function<void(Options&)>;

// Every default and environment setting, then the setters in the given order.
Options NewOptions(const std::vector<Option>& setters = {});

Option WithName(std::string name, std::string version);
Option WithServer(std::shared_ptr<Server> server);
Option WithDisableHttp(bool on = true);
Option WithEnableDirectHttp(bool on = true);
Option WithDisableCommand(bool on = true);
Option WithEnableDirectCommand(bool on = true);
Option WithDisableStateApi(bool on = true);
Option WithEnableDebug(bool on = true);
Option WithAddress(std::string address, int64_t port);
Option WithMetadata(std::shared_ptr<MetadataMap> metadata);
Option WithContext(sync::Context ctx);
Option WithSignals(std::vector<int> signals);

// The -cli switch, registered on the process's command line when the
// framework is loaded, before the program registers its own flags.
bool CliSwitch();

}  // namespace morra::framework
