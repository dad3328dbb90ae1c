// The program entry: parses the command line, answers -version, sends the
// log to a file for -log, builds the service and runs the application.
// Exit statuses: 0 clean end, 1 a start or stop failure, 2 a bad command line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "framework/instance.h"
#include "framework/pkg/cache/cache.h"
#include "framework/pkg/log/file.h"
#include "framework/pkg/request/request.h"
#include "framework/util/sys/flag.h"
#include "framework/util/sys/signal.h"
#include "server/server.h"
#include "version/version.h"

namespace {

// The application name: a module path whose last element is the short name.
const char* const kName = "git.example.org/telephony/morra";

// The run's signals must never meet their default action, also not in a
// thread that a package starts while the process is initialised: block them
// in the main thread before any static initialiser runs (the application
// reads them from a signal descriptor later).
__attribute__((constructor(101))) void blockRunSignals() {
  morra::sys::BlockSignals({SIGTERM, SIGINT, SIGQUIT});
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morra;
  // Start-up tables and the process-wide memory cache (its two settings are
  // read now), as every run prepares them.
  (void)cache::Default();
  (void)request::JsonContentType();
  (void)request::XmlContentType();
  auto& flags = sys::CommandLine();  // -cli is registered by the framework already
  flags.SetProgram(argc > 0 ? argv[0] : "morra");
  std::string* logPath = flags.String("log", "", "set log output file");
  bool* showVersion = flags.Bool("version", false, "show version");
  switch (
      flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cerr)) {
    case sys::FlagSet::Outcome::kHelp:
      return 0;
    case sys::FlagSet::Outcome::kError:
      return 2;
    case sys::FlagSet::Outcome::kOk:
      break;
  }

  if (*showVersion) {
    std::printf("%s\n", version::Info().c_str());
    return 0;
  }

  std::shared_ptr<log::File> fileLogger;
  if (!logPath->empty()) {
    auto logger = log::NewFileLogger(*logPath);
    if (!logger->Open()) {
      log::SetLogger(logger);
      fileLogger = logger;
    }
  }

  auto service = server::New();
  auto app = framework::Init(
      {framework::WithName(kName, version::Version), framework::WithServer(service)});
  if (auto err = app->Run()) {
    std::printf("%s\n", err.message().c_str());
    std::fflush(stdout);
    // A failed start leaves what had started running (the channels' serve
    // tasks among them); end the process here rather than in destructors
    // that would wait for those tasks.
    std::_Exit(1);
  }
  if (fileLogger) fileLogger->Close();
  return 0;
}
