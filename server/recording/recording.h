// Recording commands popped from "monitor_sox": either the call's two leg
// files are moved into the web application's dated runtime folder, or the
// command line is run through the shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"
#include "framework/util/value/value.h"

namespace morra::recording {

// One queued recording command.
struct RecordingRequest {
  std::string Cmd;   // "cmd": the command line exactly as popped
  int64_t Time = 0;  // "time": arrival, whole seconds since the Unix epoch
};

// The request as a record {"cmd", "time"}.
value::Value ToValue(const RecordingRequest& request);

// What convertRecording needs of the service. The settings are read once by
// the caller at start-up; the struct is read-only afterwards and may be
// shared by every worker.
struct Config {
  std::string html_base_dir;                // "TELV_HTML_BASE_DIR"
  bool swap_recording_leg = false;          // "TELV_SWAP_RECORDING_LEG"
  bool multiple_channel_recording = false;  // "TELV_MULTIPLE_CHANNEL_RECORDING"
  // The dated runtime folder for an instant (the service's getRecordingTempDir).
  std::function<std::string(std::chrono::system_clock::time_point)> recording_temp_dir;
};

// The out leg's directory and call id cut from a command line.
struct RecordingID {
  std::string directory;
  std::string call_id;
};

// The call id is the text between the last "/" before the first "-out.wav"
// and that "-out.wav"; the directory is the text before that "/", starting
// after the last double quote before it (or at the start of the line).
// Fails with "file does not exist" when there is no "-out.wav" or no "/"
// before it.
errors::Result<RecordingID> getRecordingID(std::string_view cmd);

// The command as it will be run: with `swap` the first in-leg and out-leg
// names trade places ("in.wav" -> "in.bak", "out.wav" -> "in.wav",
// "in.bak" -> "out.wav", first occurrence each); with `multiple_channel` the
// first "-m" becomes "-M".
std::string rewriteCommand(std::string_view cmd, bool swap, bool multiple_channel);

// Handles one request to its end: relocates the legs when their directory
// lies under the html base, otherwise runs the (rewritten) command through
// "/bin/bash" "-c" under `ctx` (its whole process group is killed when ctx
// ends). Logs its outcome; returns nothing. Safe to call from many workers
// at once.
void convertRecording(const sync::Context& ctx, const RecordingRequest& request,
                      const Config& config);

}  // namespace morra::recording
