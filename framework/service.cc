#include "framework/service.h"

#include <unistd.h>

#include <cstdio>

#include "framework/entry/cli/server.h"
#include "framework/entry/http/server.h"
#include "framework/util/env/env.h"
#include "framework/util/sys/signal.h"

namespace morra::framework {

namespace {

const std::vector<int>& runSignals(const Options& opts) {
  return opts.Signals.empty() ? DefaultSignals() : opts.Signals;
}

// Ends the process from the shell shortcut. Nothing of the service runs in
// that mode, so there is nothing to unwind.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

std::string ListenAddress(const std::string& address, int64_t port) {
  if (address.find(':') != std::string::npos) {
    return "[" + address + "]:" + std::to_string(port);
  }
  return address + ":" + std::to_string(port);
}

Application::Application(Options opts)
    : opts_(std::move(opts)),
      uptime_(std::chrono::system_clock::now()),
      started_(std::chrono::steady_clock::now()) {
  sys::BlockSignals(runSignals(opts_));
}

Application::~Application() = default;

log::Logger& Application::Log() const { return log::Default(); }

errors::Error Application::Run() {
  if (auto err = preStart()) return err;
  if (opts_.Signals.empty()) opts_.Signals = DefaultSignals();
  auto signals = std::make_shared<sync::Queue<int>>(1);
  sys::Notify(signals, opts_.Signals);
  // Ends with a signal, or with a failure once the application context is done.
  (void)signals->Take(ctx_);
  return preStop();
}

errors::Error Application::preStart() {
  auto [ctx, cancel] = sync::WithCancelCause(opts_.Context);
  ctx_ = ctx;
  cancelFunc_ = cancel;

  if (CliSwitch() && !opts_.DisableCommand) {
    // The shell is an ordinary terminal program: Ctrl+C outside its prompt
    // and a termination signal end it by their default action.
    sys::UnblockSignals(runSignals(opts_));
    if (auto err = gotoInteractive()) {
      std::printf("%s\n", err.message().c_str());
      endProcess(1);
    }
    endProcess(0);
  }

  info_ = buildInfo();
  Log().Infof("server starting");
  env::Set("QIR_NAME", opts_.ShortName());
  env::Set("QIR_VERSION", opts_.Version);

  std::string address = ListenAddress(opts_.Address, opts_.Port);
  Log().Infof("server listen on: %s", address);
  gateway_ = entry::Gateway::New(address);
  if (auto err = gateway_->Start(ctx_)) return err;

  if (!opts_.DisableHttp) {
    if (auto err = httpServe()) return err;
  }
  if (!opts_.DisableCommand) {
    if (auto err = commandServe()) return err;
  }

  errors::Error pending = plugins_.Walk([](Plugin& p) { return p.BeforeStart(); });
  if (opts_.server) {
    if (auto err = opts_.server->Start(ctx_)) {
      Log().Warnf("server start error: %s", err);
      return err;
    }
    pending = errors::Error();
  }

  if (!opts_.DisableStateApi) {
    Handle("/-/run/state", [this](Context& c) { return c.Success(ToValue(RunState())); });
    Handle("/-/healthy", [this](Context& c) { return c.Success(value::Value(Healthy())); });
  }

  if (auto err = plugins_.Walk([](Plugin& p) { return p.AfterStart(); })) pending = err;
  Log().Infof("server started");
  return pending;
}

errors::Error Application::preStop() {
  if (!exitFlag_.TrySet()) return errors::Error();
  Log().Infof("server stopping");

  errors::Error result;
  if (opts_.server) {
    result = opts_.server->Stop();
    if (result) Log().Warnf("app server stop error: %s", result);
  }
  if (cancelFunc_) cancelFunc_(errors::Error("stopping"));
  if (auto err = plugins_.Walk([](Plugin& p) { return p.BeforeStop(); })) result = err;

  if (http_) {
    result = http_->Shutdown();
    if (result) Log().Warnf("server http shutdown error: %s", result);
  }
  if (command_) {
    result = command_->Shutdown();
    if (result) Log().Warnf("server command shutdown error: %s", result);
  }
  if (gateway_) {
    result = gateway_->Stop();
    if (result) Log().Warnf("server gateway shutdown error: %s", result);
  }
  if (auto err = plugins_.Walk([](Plugin& p) { return p.AfterStop(); })) result = err;

  // A serve task ends with a failure only when it broke unexpectedly (its
  // Serve outcome goes to the start sequence's probe, not here).
  if (auto err = waitGroup_.Wait()) Log().Warnf("server task error: %s", err);
  Log().Infof("server stopped");
  return result;
}

}  // namespace morra::framework
