// The channels on the gateway, the management endpoints, the information
// record and the interactive shell.
#include <ctime>

#include "framework/adapter.h"
#include "framework/entry/cli/client.h"
#include "framework/entry/cli/server.h"
#include "framework/entry/http/server.h"
#include "framework/service.h"
#include "framework/util/humanize/duration.h"
#include "framework/util/sys/sys.h"

namespace morra::framework {

namespace {

using namespace std::chrono_literals;

// The nine HTTP method names; recognition compares their first three bytes.
const std::vector<std::string>& httpFeatures() {
  // Built once on first use and valid for the whole run; httpServe claims the gateway listener for
  // these names with it.
  static const std::vector<std::string> features = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                    "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  return features;
}

// The mark every command frame begins with.
const char* const kCommandFeature = "CLI";

// The tool-chain that built the program, as "compiler version".
std::string toolchain() {
#if defined(__clang__)
  // Clang is tested first because it also defines __GNUC__; the other order would report a clang
  // build as g++.
  return std::string("clang++ ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "unknown";
#endif
}

// Local-zone date and time as YYYY-MM-DD HH:MM:SS; the 19 characters and terminator fit the
// buffer.
std::string localDateTime(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

// A missing metadata map still gives an empty map entry rather than no key.
value::Value ToValue(const Info& info) {
  value::Value::Map metadata;
  if (info.Metadata) {
    for (const auto& [k, v] : *info.Metadata)
      metadata.emplace_back(value::Value(k), value::Value(v));
  }
  return value::RecordBuilder()
      .Add("ID", "id", info.ID)
      .Add("Name", "name", info.Name)
      .Add("Version", "version", info.Version)
      .Add("VcsVersion", "vcsVersion", info.VcsVersion)
      .Add("Status", "status", info.Status)
      .Add("Address", "address", info.Address)
      .Add("Port", "port", info.Port)
      .Add("Metadata", "metadata", value::Value::MakeMap(std::move(metadata)))
      .Build();
}

value::Value ToValue(const State& state) {
  return value::RecordBuilder()
      .Add("ID", "id", state.ID)
      .Add("Name", "name", state.Name)
      .Add("Version", "version", state.Version)
      .Add("Uptime", "uptime", state.Uptime)
      .Add("Gateway", "gateway", entry::ToValue(state.Gateway))
      .Build();
}

// Writes the host facts into the options' own metadata map, creating it when absent, so they stay
// there and a repeated call overwrites the same keys.
Info Application::buildInfo() {
  if (!opts_.Metadata) opts_.Metadata = std::make_shared<MetadataMap>();
  Info info;
  info.ID = opts_.Name;
  info.Name = opts_.Name;
  info.Version = opts_.Version;
  info.Status = "Healthy";
  info.Address = opts_.Address;
  info.Port = opts_.Port;
  info.Metadata = opts_.Metadata;
  auto& m = *info.Metadata;
  m["os"] = "linux";
  m["numOfCPU"] = std::to_string(sys::NumCPU());
  m["compiler"] = toolchain();
  m["shortName"] = opts_.ShortName();
  // The start moment as a local date-time, whereas RunState reports the time elapsed since
  // started_.
  m["upTime"] = localDateTime(uptime_);
  return info;
}

State Application::RunState() const {
  State s;
  s.ID = opts_.Name;
  s.Name = opts_.Name;
  s.Version = opts_.Version;
  // The steady clock keeps changes to the wall clock from distorting the elapsed time.
  s.Uptime = humanize::FormatDuration(std::chrono::steady_clock::now() - started_);
  if (gateway_) s.Gateway = gateway_->State();
  return s;
}

std::string Application::Healthy() const {
  return HealthWord(gateway_ ? gateway_->State() : entry::StateSnapshot());
}

std::string Application::ListenAddr() const { return gateway_ ? gateway_->Addr() : std::string(); }

// Only the exact value 1 counts as on, so Accepting 2 with Processing 1 gives NoAccepting.
std::string HealthWord(const entry::StateSnapshot& s) {
  bool processing = s.Processing == 1;
  bool accepting = s.Accepting == 1;
  if (processing && accepting) return "Healthy";
  if (processing) return "NoAccepting";
  if (accepting) return "NoProgress";
  return "Unavailable";
}

// Runs serve on a wait-group task and waits up to 200 ms. A serve that fails at once reports its
// error here, and one still running is taken as serving. The one-slot queue and TryPut never block
// the task, and the shared pointer keeps the queue alive after this call returns.
errors::Error Application::probeServe(std::function<errors::Error()> serve) {
  struct Outcome {
    errors::Error err;
  };
  auto result = std::make_shared<sync::Queue<Outcome>>(1);
  waitGroup_.Go([serve = std::move(serve), result] {
    result->TryPut(Outcome{serve()});
    return errors::Error();
  });
  auto [timer, stopTimer] = sync::WithTimeout(sync::Context::Background(), 200ms);
  auto outcome = result->Take(timer);
  stopTimer();
  if (outcome.ok()) return outcome->err;  // Serve ended within the 200 ms
  return errors::Error();
}

// A channel not yet created is skipped, so handlers must be added after httpServe and commandServe
// to reach it. HTTP takes the path only under POST, and each call wraps the channel context in an
// adapter for that call.
void Application::Handle(const std::string& path, HandleFunc handler) {
  if (http_) {
    http_->Handle("POST", path, [handler](http::Context& c) {
      HttpContext adapted(c);
      return handler(adapted);
    });
  }
  if (command_) {
    command_->Handle(path, "", [handler](cli::Context& c) {
      CommandContext adapted(c);
      return handler(adapted);
    });
  }
}

errors::Error Application::httpServe() {
  http_ = http::New(ctx_);
  entry::ListenerPtr listener = gateway_->Apply(httpFeatures());
  if (opts_.EnableDebug) registerProfiling();
  auto server = http_;
  // Captured by value so the serve task keeps server and listener alive; Direct is set only once
  // the probe has passed.
  if (auto err = probeServe([server, listener] { return server->Serve(listener); })) return err;
  if (opts_.EnableDirectHttp) gateway_->Direct(listener);
  return errors::Error();
}

errors::Error Application::commandServe() {
  command_ = cli::New(ctx_);
  entry::ListenerPtr listener = gateway_->Apply({kCommandFeature});
  auto server = command_;
  if (auto err = probeServe([server, listener] { return server->Serve(listener); })) return err;
  if (opts_.EnableDirectCommand) gateway_->Direct(listener);
  return errors::Error();
}

// Dials the configured address and port as a shell client; the client is closed whatever the shell
// returns.
errors::Error Application::gotoInteractive() {
  auto client = cli::NewClient(ctx_, ListenAddress(opts_.Address, opts_.Port));
  if (!client.ok()) return client.error();
  auto err = (*client)->Shell();
  (*client)->Close();
  return err;
}

}  // namespace morra::framework
