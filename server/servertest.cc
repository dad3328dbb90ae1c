/*
 * Implements the test helpers. HttpRecorder writes its per-id reply table into a temporary
 * directory, starts a python3 script as a child, reads the port from the first line the child
 * writes to a pipe, and later parses the JSON lines the script appends to requests.log.
 * CaptureLogger replaces the process logger on first use and keeps every line under a mutex. The
 * remaining functions wrap mkdtemp, stat, setenv and unsetenv.
 */
#include "server/servertest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "framework/util/redis/redistest.h"

namespace morra::server {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Header names match case-insensitively and the first match wins; an absent header and an
    // empty one both give "".
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/morra-server-test-XXXXXX";
  char* dir = mkdtemp(tmpl);
  // Returns "" when mkdtemp fails.
  return dir != nullptr ? dir : "";
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

void SetEnv(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
  // tzset makes local-time conversions pick up the new zone at once.
  if (std::string(name) == "TZ") tzset();
}

HttpRecorder::HttpRecorder(Reply fallback, std::map<std::string, Reply> replies, std::string bind)
    : dir_(MakeTempDir()) {
  nlohmann::json table = nlohmann::json::object();
  for (const auto& [id, r] : replies) {
    table[id] = {{"status", r.status}, {"body", r.body}, {"delay", r.delay}};
  }
  WriteFile(dir_ + "/replies.json", table.dump());
  WriteFile(dir_ + "/requests.log", "");
  int fds[2];
  // If the pipe cannot be made, the recorder is left with pid_ -1 and port 0.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = redistest::Spawn(
      {"python3", MORRA_HTTP_RECORDER, "--bind", bind, "--log", dir_ + "/requests.log", "--replies",
       dir_ + "/replies.json", "--status", std::to_string(fallback.status), "--body", fallback.body,
       "--delay", std::to_string(fallback.delay)},
      fds[1]);
  // Closing the parent's write end lets read see end-of-file if the child exits without writing a
  // line.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // atoi gives 0 when the line is not a number.
  port_ = std::atoi(line.c_str());
}

HttpRecorder::~HttpRecorder() {
  redistest::KillAndWait(pid_, SIGKILL);
  std::string cmd = "rm -rf '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

std::vector<RecordedRequest> HttpRecorder::Requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(dir_ + "/requests.log");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line that fails to parse is skipped rather than thrown on.
    if (j.is_discarded()) continue;  // a line still being written
    RecordedRequest r;
    r.method = j["method"];
    r.path = j["path"];
    r.body = j["body"];
    r.time = j["time"];
    // Each header is stored as a two-element array of name and value.
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> HttpRecorder::For(const std::string& id) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    // The id matches as a path suffix, e.g. path "/x/e2" for "e2", or in a body only as the exact
    // text "id":"e2", with no spaces.
    bool in_path =
        r.path.size() >= id.size() && r.path.compare(r.path.size() - id.size(), id.size(), id) == 0;
    bool in_body = r.body.find("\"id\":\"" + id + "\"") != std::string::npos;
    if (in_path || in_body) out.push_back(std::move(r));
  }
  return out;
}

// Rereads the log every 20 ms and checks once more after the limit.
bool HttpRecorder::WaitForCount(size_t n, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Requests().size() >= n;
}

CaptureLogger& CaptureLogger::Install() {
  // The static is initialised only once, so every later call returns the same instance and lines
  // accumulate across all tests in the process.
  static CaptureLogger* logger = [] {
    auto shared = std::make_shared<CaptureLogger>();
    log::SetLogger(shared);
    return shared.get();
  }();
  return *logger;
}

void CaptureLogger::Output(int level, std::string_view message) {
  std::string line = std::string(log::LevelText(level)) + " " + std::string(message);
  // The variable is read once, on the first output.
  static const bool echo = std::getenv("MORRA_TEST_LOG") != nullptr;  // for debugging a test
  if (echo) fprintf(stderr, "%s\n", line.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> CaptureLogger::Lines(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace morra::server
