/*
 * Loads the start-up settings from environment variables, with a default for each, and keeps them
 * and the processor count in constants set when the program loads. MakeDirectories checks the
 * whole path first, then creates each missing level in turn. LocalDate formats a time in the local
 * zone.
 */
#include "server/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "framework/util/env/env.h"
#include "framework/util/sys/sys.h"

namespace morra::server {

Settings Settings::FromEnvironment() {
  Settings s;
  s.html_base_dir = env::Get("TELV_HTML_BASE_DIR", "/data/telvanta/html");
  s.duska_address = env::Get("TELV_DUSKA_ADDRESS", "127.0.0.1:6081");
  // Flags go through env::Truth; the tests expect trimmed "1", "t", "T", "true" and "True" to be
  // true, and "yes", "on" and "tRUE" to be false.
  s.enable_noanswer_analyse = env::Truth(env::Get("TELV_ENABLE_NOANSWER_TTS_ANALYSE", "false"));
  s.swap_recording_leg = env::Truth(env::Get("TELV_SWAP_RECORDING_LEG", "false"));
  s.multiple_channel_recording = env::Truth(env::Get("TELV_MULTIPLE_CHANNEL_RECORDING", "false"));
  s.standard_record_suffix = env::Get("TELV_STANDARD_RECORD_SUFFIX", "-out.wav");
  s.outgoing_record_suffix = env::Get("TELV_OUTGOING_RECORD_SUFFIX", "-out.wav");
  s.enable_skip_multi_recording = env::Truth(env::Get("TELV_ENABLE_SKIP_MULUT_RECORDING", "false"));
  return s;
}

namespace {
// Both are read while the program loads, before the command line.
const Settings startup_settings = Settings::FromEnvironment();
const int worker_count = sys::NumCPU();
}  // namespace

const Settings& StartupSettings() { return startup_settings; }

int WorkerCount() { return worker_count; }

errors::Error MakeDirectories(const std::string& path, unsigned mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::FromErrno("mkdir " + path, ENOTDIR);
  }
  // Creates each missing level from the top down.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // Prefixes end at each '/' and at the end of the string, and starting at 1 skips the root. So
    // "/a/b" tries "/a" and then "/a/b".
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A prefix that exists but is not a directory is reported as ENOTDIR.
    if (err == EEXIST) err = ENOTDIR;
    return errors::FromErrno("mkdir " + prefix, err);
  }
  return {};
}

std::string LocalDate(std::chrono::system_clock::time_point t, const char* format) {
  time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&s, &tm) == nullptr) return "";
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string.
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace morra::server
