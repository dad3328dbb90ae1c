// Test support for the service: recording HTTP services run as python3
// subprocesses, a logger that keeps every line, and access to the
// service's internals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/pkg/log/logger.h"
#include "server/server.h"

namespace morra::server {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double time = 0;  // seconds since 1970 at arrival

  std::string Header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  double delay = 0;  // seconds
};

// An HTTP service (python3's http.server) that records what it receives and
// answers per call id.
class HttpRecorder {
 public:
  // Replies keyed by call id; others get `fallback`.
  explicit HttpRecorder(Reply fallback = {}, std::map<std::string, Reply> replies = {},
                        std::string bind = "127.0.0.1");
  ~HttpRecorder();
  HttpRecorder(const HttpRecorder&) = delete;
  HttpRecorder& operator=(const HttpRecorder&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> Requests() const;
  // Requests whose path or body mention the call id.
  std::vector<RecordedRequest> For(const std::string& id) const;
  // Waits until at least n requests arrived; false on time-out.
  bool WaitForCount(size_t n, std::chrono::milliseconds limit) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A process-wide logger that keeps every line; installed on first use.
class CaptureLogger : public log::Logger {
 public:
  static CaptureLogger& Install();
  bool Enabled(int) const override { return true; }
  void Output(int level, std::string_view message) override;
  void Prefix(std::string_view) override {}
  void SetLevel(int) override {}

  // "LEVEL message" lines containing `part`.
  std::vector<std::string> Lines(const std::string& part) const;
  size_t Count(const std::string& part) const { return Lines(part).size(); }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// Reaches the service's internals.
class ServerPeer {
 public:
  static void SetAnalysisWait(Server& s, std::chrono::milliseconds d) { s.analysisWait_ = d; }
  static void Process(Server& s, const sync::Context& ctx, const std::string& id) {
    s.cdrLogProcess(ctx, id);
  }
  static errors::Error Commit(Server& s, const sync::Context& ctx, const AsrRequest& job) {
    return s.cdrLogAsrCommit(ctx, job);
  }
  static size_t CdrQueued(Server& s) { return s.cdrLogChan_.queue.Size(); }
  static redis::Client& Redis(Server& s) { return *s.redis_; }
};

// A fresh directory under /tmp.
std::string MakeTempDir();
void WriteFile(const std::string& path, const std::string& content = "x");
bool Exists(const std::string& path);
// Sets (or, for nullptr, unsets) an environment variable; TZ also re-reads
// the zone.
void SetEnv(const char* name, const char* value);

}  // namespace morra::server
