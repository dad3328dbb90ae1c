// The call-event service: two pollers drain the Redis lists "monitor_sox"
// and "call:cdr:generated" into two bounded queues, N recording workers and
// N call-record workers empty them, and a scheduler creates each day's
// recording spool directory at midnight.
//
// On Stop every element taken from a list but not yet taken up by a worker
// (those still queued and the one a poller holds while the queue is full) is
// pushed back to the tail of its list, oldest last, so that the next RPOP
// returns them first and in their order. Items workers have taken run to
// their end before Stop returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/server.h"
#include "framework/util/cron/cron.h"
#include "framework/util/errors/errors.h"
#include "framework/util/redis/redis.h"
#include "framework/util/sync/context.h"
#include "framework/util/sync/sync.h"
#include "framework/util/value/value.h"
#include "server/intake.h"
#include "server/recording/recording.h"
#include "server/settings.h"

namespace morra::server {

inline constexpr char kRecordingList[] = "monitor_sox";
inline constexpr char kCdrLogList[] = "call:cdr:generated";

using recording::RecordingRequest;

// One call's detail record ("call:cdr:detail:%s"), seven fields split at "-".
struct CallDetail {
  std::string ID;  // the call id as taken from the queue
  std::string AltName;
  int64_t Kind = 0;
  int64_t Answered = 0;
  int64_t RingDuration = 0;
  int64_t OtherCount = 0;
  std::string OtherRecord;
};

// Fills d from a detail record; false when it does not have exactly seven
// fields. Integer fields that do not read count as 0; numbers beyond the
// 64-bit range as the nearest limit.
bool parseCallDetail(const std::string& id, std::string_view text, CallDetail* d);

// Reads a decimal integer with an optional sign, clamped to the 64-bit
// range; 0 when the text is not such a number.
int64_t parseClampedInt(std::string_view text);

// The analysis job sent to the speech-recognition job service.
struct AsrRequest {
  std::string ID;        // "id"
  std::string Domain;    // "domain"
  std::string Database;  // "database"
  std::string Filename;  // "filename"
  bool Pushed = false;   // "pushed"
};
value::Value ToValue(const AsrRequest& request);

// The job service's answer.
struct AsrResponse {
  int64_t Code = 0;    // "code": 0 accepted
  std::string Reason;  // "reason"
};

// Reads the first JSON value of body as an AsrResponse: it must be an
// object; unknown members are ignored, missing ones stay zero, a "code" that
// is not an integer or a "reason" that is not a string is a failure.
errors::Result<AsrResponse> decodeAsrResponse(std::string_view body);

// host ":" port, with the host in brackets when it contains a ":".
std::string jobAddress(std::string_view host, std::string_view port);

class Server : public framework::Server {
 public:
  // Reads the start-up settings and uses the system clock.
  Server();
  Server(Settings settings, std::shared_ptr<cron::Clock> clock);
  ~Server() override;  // stops, if started

  errors::Error Start(const sync::Context& ctx) override;
  // Cancels the service context, waits for the pollers and the workers to
  // end and pushes unprocessed elements back. Always succeeds; a second
  // call does nothing.
  errors::Error Stop() override;

  // The dated runtime folder of t: html base, "web", "runtime",
  // "BRANCH_CODE" (read now) and t's local date as YYYYMMDD.
  std::string getRecordingTempDir(std::chrono::system_clock::time_point t) const;
  // Creates today's recording spool directory unless something is there.
  void onCreateSpoolDirectory();
  // Creates the Redis client from "REDIS_ADDR"/"REDIS_PASSWORD" and PINGs.
  errors::Error initRedis(const sync::Context& ctx);

 private:
  friend class ServerPeer;  // tests

  void recordingAcceptable(const sync::Context& ctx);
  void cdrLogAcceptable(const sync::Context& ctx);
  void recordingWorker(const sync::Context& ctx);
  void cdrLogWorker(const sync::Context& ctx);

  void cdrLogProcess(const sync::Context& ctx, const std::string& id);
  errors::Error cdrLogAsrCommit(const sync::Context& ctx, const AsrRequest& job);
  void cdrLogPush(const sync::Context& ctx, const std::string& id);

  void pushBack(const char* list, const std::vector<std::string>& items);

  const Settings settings_;
  const std::shared_ptr<cron::Clock> clock_;
  recording::Config recordingConfig_;
  std::chrono::milliseconds analysisWait_{3000};

  std::unique_ptr<redis::Client> redis_;
  std::unique_ptr<cron::Cron> cronSvr_;
  Intake<std::shared_ptr<const RecordingRequest>> recordingChan_{10};
  Intake<std::string> cdrLogChan_{10};
  std::optional<sync::Context> ctx_;
  sync::CancelFunc cancelFunc_;

  sync::WaitGroup pollers_;
  sync::WaitGroup workers_;
  sync::OnceFlag stopped_;
};

// A service with the start-up settings, for the application's server hook.
std::shared_ptr<Server> New();

}  // namespace morra::server
