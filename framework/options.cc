/*
 * Builds the options record. NewOptions fills each field from a default or from the environment,
 * then applies the caller's setters in order, so a setter overrides the environment. Each With
 * function returns a setter that captures its arguments and writes them into the record when
 * applied. The -cli flag is registered on the process command line during static initialization
 * and is read back through CliSwitch.
 */
#include "framework/options.h"

#include "framework/util/env/env.h"
#include "framework/util/ip/ip.h"
#include "framework/util/sys/flag.h"
#include "framework/util/sys/sys.h"

namespace morra::framework {

namespace {

// Registered at load time so that it comes before the program's own flags.
bool* const cliSwitch =
    sys::CommandLine().Bool("cli", false, "start the application's interactive mode");

}  // namespace

// Reads the flag's current value, so it reflects only command lines parsed before the call.
bool CliSwitch() { return *cliSwitch; }

std::string Options::ShortName() {
  // An empty cache counts as not yet computed, so a name whose short name is empty, such as
  // "a/b/", is computed again on every call.
  if (!shortName.empty()) return shortName;
  auto slash = Name.rfind('/');
  // "git.example.org/telephony/morra" gives "morra"; "/x" gives "x"; a name without a slash is
  // kept whole.
  shortName = slash == std::string::npos ? Name : Name.substr(slash + 1);
  return shortName;
}

Options NewOptions(const std::vector<Option>& setters) {
  Options o;
  // Surrounding whitespace is trimmed and a blank value falls back to the default, as the tests
  // show: "  svc  " gives "svc".
  o.Name = env::Get("QIR_NAME", sys::HostName());
  o.Version = env::Get("QIR_VERSION", "0.0.1");
  o.Context = sync::Context::Background();
  o.Metadata = std::make_shared<MetadataMap>();
  o.Signals = DefaultSignals();
  // The first non-blank variable decides; if it is not a plain decimal that fits int64, the
  // default 18080 is used rather than the next variable.
  o.Port = env::Integer(18080, {"QIR_PORT", "HTTP_PORT", "ZEQ_PORT"});
  o.Address = env::Getter(ip::Internal(), {"QIR_ADDRESS", "ZEQ_ADDRESS"});
  // A blank variable is skipped, but a non-blank one that Truth rejects, such as "yes", leaves
  // debug off.
  o.EnableDebug = env::Truth(env::Getter("false", {"QIR_DEBUG", "ZEQ_DEBUG"}));
  for (const auto& set : setters) {
    // Null setters are skipped.
    if (set) set(o);
  }
  return o;
}

Option WithName(std::string name, std::string version) {
  return [name = std::move(name), version = std::move(version)](Options& o) {
    o.Name = name;
    o.Version = version;
  };
}

Option WithServer(std::shared_ptr<Server> server) {
  return [server = std::move(server)](Options& o) { o.server = server; };
}

Option WithDisableHttp(bool on) {
  return [on](Options& o) { o.DisableHttp = on; };
}
Option WithEnableDirectHttp(bool on) {
  return [on](Options& o) { o.EnableDirectHttp = on; };
}
Option WithDisableCommand(bool on) {
  return [on](Options& o) { o.DisableCommand = on; };
}
Option WithEnableDirectCommand(bool on) {
  return [on](Options& o) { o.EnableDirectCommand = on; };
}
Option WithDisableStateApi(bool on) {
  return [on](Options& o) { o.DisableStateApi = on; };
}
Option WithEnableDebug(bool on) {
  return [on](Options& o) { o.EnableDebug = on; };
}

Option WithAddress(std::string address, int64_t port) {
  return [address = std::move(address), port](Options& o) {
    o.Address = address;
    o.Port = port;
  };
}

Option WithMetadata(std::shared_ptr<MetadataMap> metadata) {
  return [metadata = std::move(metadata)](Options& o) { o.Metadata = metadata; };
}

Option WithContext(sync::Context ctx) {
  return [ctx = std::move(ctx)](Options& o) { o.Context = ctx; };
}

Option WithSignals(std::vector<int> signals) {
  return [signals = std::move(signals)](Options& o) { o.Signals = signals; };
}

}  // namespace morra::framework
