/*
 * Runs the call-event service. Start connects to Redis, opens a cancellable service context,
 * creates the spool directory once and then daily through the cron job, and launches two pollers
 * plus WorkerCount() workers for each of the two intakes. Pollers move list elements into the
 * intakes through the shared Poll template, and workers drain them through Work; recordingConfig_
 * is filled in the constructor and only read by the recording workers. Stop cancels the context,
 * joins pollers before workers, then pushes what is still in the intakes back to Redis; stopped_
 * lets only the first call do this.
 */
#include "server/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "framework/pkg/log/logger.h"
#include "framework/util/env/env.h"

namespace morra::server {

using errors::Error;
using std::chrono::seconds;

Server::Server() : Server(StartupSettings(), cron::SystemClock()) {}

Server::Server(Settings settings, std::shared_ptr<cron::Clock> clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {
  recordingConfig_.html_base_dir = settings_.html_base_dir;
  recordingConfig_.swap_recording_leg = settings_.swap_recording_leg;
  recordingConfig_.multiple_channel_recording = settings_.multiple_channel_recording;
  // The lambda captures this, so the config's temp-dir callback is only usable while this Server
  // lives, and it reads BRANCH_CODE anew on each call.
  recordingConfig_.recording_temp_dir = [this](std::chrono::system_clock::time_point t) {
    return getRecordingTempDir(t);
  };
}

// Stop does nothing when nothing was started (no cancel function, empty wait groups, nothing to
// push back), so destroying a Server that never started or already stopped is harmless.
Server::~Server() {
  Stop();
  if (cronSvr_) cronSvr_->Stop();
}

std::shared_ptr<Server> New() { return std::make_shared<Server>(); }

Error Server::Start(const sync::Context& parent) {
  // The cancel function is kept so that Stop can end every poller and worker, since each of them
  // is handed this ctx.
  auto [ctx, cancel] = sync::WithCancel(parent);
  ctx_ = ctx;
  cancelFunc_ = cancel;
  cronSvr_ = std::make_unique<cron::Cron>(clock_);
  // A failed PING returns before the intakes, the spool directory, the pollers, the workers or the
  // cron scheduler exist, so nothing runs and no spool directory is created.
  if (auto err = initRedis(ctx); err) return err;
  // Both intakes are tied to the service context so that, after cancellation, a poller's Put can
  // report the intake closed (see Poll).
  recordingChan_.CloseWhenDone(ctx);
  cdrLogChan_.CloseWhenDone(ctx);
  onCreateSpoolDirectory();
  (void)cronSvr_->AddFunc("0 0 0 * * *", [this] { onCreateSpoolDirectory(); });
  pollers_.Go([this, ctx = ctx] {
    recordingAcceptable(ctx);
    return Error();
  });
  pollers_.Go([this, ctx = ctx] {
    cdrLogAcceptable(ctx);
    return Error();
  });
  // The same count n serves both queues, so 2n workers run in all.
  const int n = WorkerCount();
  for (int i = 0; i < n; ++i) {
    workers_.Go([this, ctx = ctx] {
      recordingWorker(ctx);
      return Error();
    });
  }
  for (int i = 0; i < n; ++i) {
    workers_.Go([this, ctx = ctx] {
      cdrLogWorker(ctx);
      return Error();
    });
  }
  cronSvr_->Start();
  return {};
}

Error Server::Stop() {
  // TrySet succeeds only once, so a second Stop, including the one the destructor makes, returns
  // at once.
  if (!stopped_.TrySet()) return {};
  if (cancelFunc_) cancelFunc_();
  // Pollers first: what they hold goes into the intakes before the workers
  // and the push-back look at them.
  pollers_.Wait();
  workers_.Wait();
  // Only the command goes back; the Time stamped when it was popped is lost.
  std::vector<std::string> commands;
  for (auto& request : recordingChan_.Unprocessed()) commands.push_back(request->Cmd);
  pushBack(kRecordingList, commands);
  pushBack(kCdrLogList, cdrLogChan_.Unprocessed());
  return {};
}

void Server::pushBack(const char* list, const std::vector<std::string>& items) {
  if (items.empty() || !redis_) return;
  // The next RPOP takes the tail: the oldest element goes in last.
  std::vector<std::string> newest_first(items.rbegin(), items.rend());
  // A fresh, short limit: the service context is cancelled by now.
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), seconds(3));
  // When RPush fails, the error branch below logs every item.
  auto pushed = redis_->RPush(ctx, list, newest_first);
  cancel();
  const int64_t n = static_cast<int64_t>(items.size());
  if (!pushed) {
    // The only record left of them: name them so they can be pushed by hand.
    std::string names;
    for (const auto& item : items) names += (names.empty() ? "" : "\n") + item;
    log::Warnf("push %d unprocessed items back to %s error: %s; the items:\n%s", n, list,
               pushed.error(), names);
    return;
  }
  log::Warnf("pushed %d unprocessed items back to %s", n, list);
}

Error Server::initRedis(const sync::Context& ctx) {
  redis::Options options;
  options.Network = "tcp";
  // REDIS_ADDR and REDIS_PASSWORD are read raw at connect time; the client always uses TCP and
  // database 0.
  options.Addr = env::Raw("REDIS_ADDR");
  options.Password = env::Raw("REDIS_PASSWORD");
  options.DB = 0;
  redis_ = std::make_unique<redis::Client>(std::move(options));
  return redis_->Ping(ctx);
}

std::string Server::getRecordingTempDir(std::chrono::system_clock::time_point t) const {
  return JoinPath(
      {settings_.html_base_dir, "web", "runtime", env::Raw("BRANCH_CODE"), LocalDate(t, "%Y%m%d")});
}

void Server::onCreateSpoolDirectory() {
  // The default base directory applies only when RECORDING_BASE_DIR is unset.
  const std::string base = env::Get("RECORDING_BASE_DIR", "/data/telvanta/pbx/spool/monitor/");
  const std::string dir = JoinPath({base, LocalDate(clock_->Now(), "%Y/%m/%d")});
  struct stat st {};
  // lstat counts anything at the path, even a plain file or a dangling symlink, as present, and
  // then nothing is created.
  if (lstat(dir.c_str(), &st) == 0) return;
  log::Debugf("try create recording dir %s", dir);
  if (auto err = MakeDirectories(dir, 0755); err) {
    log::Warnf("create recording dir %s error: %s", dir, err);
    return;
  }
  log::Debugf("create recording dir %s success", dir);
}

namespace {

// The body both pollers share. The RPOP itself is not bound to the service
// context: aborting it mid-flight could lose an element the server already
// removed. It is bounded by the client's read time-out, and the context is
// checked before every RPOP and after it.
template <class T, class Make>
void Poll(const sync::Context& ctx, redis::Client& client, const char* list, const char* warning,
          Intake<T>& intake, Make make) {
  const auto unbound = sync::Context::Background();
  while (!ctx.Done()) {
    auto popped = client.RPop(unbound, list);
    if (!popped.ok()) {
      // An error seen after cancellation ends the poller without logging; before that, an
      // empty-list nil reply is silent, other errors are logged, and either way the loop sleeps a
      // second.
      if (ctx.Done()) return;
      if (!redis::IsNil(popped.error())) log::Warnf(warning, popped.error());
    } else if (!popped->empty()) {
      if (intake.Put(make(std::move(*popped)))) return;  // closed: kept for the push-back
      // Skipping the sleep lets a backlog drain without pauses.
      continue;
    }
    // Sleep returns false when ctx is cancelled during the wait.
    if (!sync::Sleep(ctx, seconds(1))) return;
  }
}

template <class T, class Process>
void Work(const sync::Context& ctx, Intake<T>& intake, Process process) {
  while (!ctx.Done()) {
    // The loop ends once Take yields no item; an item already taken is processed to its end before
    // ctx is checked again.
    auto item = intake.Take(ctx);
    if (!item.ok()) return;
    process(*item);
  }
}

}  // namespace

void Server::recordingAcceptable(const sync::Context& ctx) {
  Poll(ctx, *redis_, kRecordingList, "rpop monitor_sox error: %s", recordingChan_,
       [](std::string cmd) {
         auto request = std::make_shared<RecordingRequest>();
         request->Cmd = std::move(cmd);
         // The timestamp is the pop time in whole seconds, not when the command was queued.
         request->Time = static_cast<int64_t>(std::time(nullptr));
         return std::shared_ptr<const RecordingRequest>(std::move(request));
       });
}

void Server::cdrLogAcceptable(const sync::Context& ctx) {
  Poll(ctx, *redis_, kCdrLogList, "rpop call:cdr:generated error: %s", cdrLogChan_,
       [](std::string id) { return id; });
}

void Server::recordingWorker(const sync::Context& ctx) {
  Work(ctx, recordingChan_, [&](const std::shared_ptr<const RecordingRequest>& request) {
    // Every recording worker reads the same recordingConfig_.
    recording::convertRecording(ctx, *request, recordingConfig_);
  });
}

void Server::cdrLogWorker(const sync::Context& ctx) {
  Work(ctx, cdrLogChan_, [&](const std::string& id) { cdrLogProcess(ctx, id); });
}

}  // namespace morra::server
