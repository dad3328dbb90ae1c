// The service's settings and the path rules its parts share.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "framework/util/errors/errors.h"
#include "framework/util/sys/path.h"

namespace morra::server {

// The settings read once at start-up. Settings read at every use ("BRANCH_CODE",
// "MYSQL_DATABASE", "RECORDING_BASE_DIR", "NODE_HOST_IP", "ORVAN_PORT") and
// those read in Start ("REDIS_ADDR", "REDIS_PASSWORD") are not here.
struct Settings {
  std::string html_base_dir;                 // "TELV_HTML_BASE_DIR"
  std::string duska_address;                 // "TELV_DUSKA_ADDRESS"
  bool enable_noanswer_analyse = false;      // "TELV_ENABLE_NOANSWER_TTS_ANALYSE"
  bool swap_recording_leg = false;           // "TELV_SWAP_RECORDING_LEG"
  bool multiple_channel_recording = false;   // "TELV_MULTIPLE_CHANNEL_RECORDING"
  std::string standard_record_suffix;        // "TELV_STANDARD_RECORD_SUFFIX"
  std::string outgoing_record_suffix;        // "TELV_OUTGOING_RECORD_SUFFIX"
  bool enable_skip_multi_recording = false;  // "TELV_ENABLE_SKIP_MULUT_RECORDING"

  // Reads the settings from the environment now (trimmed, with defaults).
  static Settings FromEnvironment();
};

// The settings as read when the program was loaded, before main; read-only.
const Settings& StartupSettings();

// The number of call-record workers and of recording workers: the
// processors available to the process, counted when it was loaded.
int WorkerCount();

// Path joining shared by the service and the recording conversion.
using sys::JoinPath;

// Creates the directory and any missing parents with the given permission
// (subject to the file-creation mask); success when it already exists.
errors::Error MakeDirectories(const std::string& path, unsigned mode);

// The local calendar date of t, formatted with strftime's `format`.
std::string LocalDate(std::chrono::system_clock::time_point t, const char* format);

}  // namespace morra::server
