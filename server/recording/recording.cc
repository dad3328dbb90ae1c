#include "server/recording/recording.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "framework/pkg/log/logger.h"
#include "framework/util/humanize/duration.h"
#include "framework/util/proc/proc.h"
#include "framework/util/sys/path.h"

namespace morra::recording {
namespace {

using sys::JoinPath;

constexpr std::string_view kInSuffix = "-in.wav";
constexpr std::string_view kOutSuffix = "-out.wav";

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The call id as a signed decimal: 0 when it does not read, the nearest
// limit when it is beyond the 64-bit range.
int64_t CallSeconds(std::string_view id) {
  size_t i = 0;
  bool negative = false;
  if (!id.empty() && (id[0] == '+' || id[0] == '-')) {
    negative = id[0] == '-';
    i = 1;
  }
  if (i == id.size()) return 0;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return 0;
    if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + static_cast<uint64_t>(id[i] - '0');
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || magnitude > kMax + 1) return std::numeric_limits<int64_t>::min();
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

// The instant a recording folder is dated by: the call's own time when its
// id is a positive count of seconds, otherwise now. Counts beyond what the
// clock can hold (past the year 2262) are held at its limit.
std::chrono::system_clock::time_point CallTime(std::string_view call_id) {
  using namespace std::chrono;
  int64_t seconds = CallSeconds(call_id);
  if (seconds < 1) return system_clock::now();
  constexpr int64_t kLimit =
      duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  return system_clock::time_point(std::chrono::seconds(std::min(seconds, kLimit)));
}

// Creates the directory and its missing parents with mode 0755 (less the
// process's umask). Succeeds when it already is a directory.
errors::Error MakeDirectories(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::Error::None();
    return errors::Error("mkdir " + path + ": not a directory");
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (errors::Error err = MakeDirectories(path.substr(0, slash)); err) return err;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int saved = errno;
    if (saved == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return errors::Error::None();  // made at the same moment by another worker
    }
    return errors::Error("mkdir " + path + ": " + ErrnoText(saved));
  }
  return errors::Error::None();
}

// Moves one leg file; there is no copying, so a move across file systems fails.
errors::Error renameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return errors::Error("rename " + from + " " + to + ": " + ErrnoText(errno));
  }
  return errors::Error::None();
}

void ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Moves both legs into the dated runtime folder. False when the folder
// could not be made, so that the command is run instead.
bool Relocate(const RecordingID& id, const Config& config) {
  const std::string& call_id = id.call_id;
  std::string in_leg = JoinPath({id.directory, call_id + std::string(kInSuffix)});
  std::string out_leg = JoinPath({id.directory, call_id + std::string(kOutSuffix)});
  std::string folder = config.recording_temp_dir(CallTime(call_id));
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    if (errors::Error err = MakeDirectories(folder); err) {
      log::Warnf("RECORDING (%s): mkdir recording dir %s error: %s", call_id, folder, err);
      return false;
    }
  }
  for (const auto& [from, suffix] :
       {std::pair{in_leg, kInSuffix}, std::pair{out_leg, kOutSuffix}}) {
    std::string to = JoinPath({folder, call_id + std::string(suffix)});
    if (errors::Error err = renameFile(from, to); err) {
      log::Warnf("RECORDING (%s): copy recording %s error: %s", call_id, from, err);
    }
  }
  log::Debugf("RECORDING (%s): move recording file in %s success", call_id, folder);
  return true;
}

}  // namespace

value::Value ToValue(const RecordingRequest& request) {
  return value::RecordBuilder()
      .Add("Cmd", "cmd", request.Cmd)
      .Add("Time", "time", request.Time)
      .Build();
}

errors::Result<RecordingID> getRecordingID(std::string_view cmd) {
  size_t out = cmd.find(kOutSuffix);
  if (out == std::string_view::npos) return errors::Error("file does not exist");
  std::string_view before = cmd.substr(0, out);
  size_t slash = before.rfind('/');
  if (slash == std::string_view::npos) return errors::Error("file does not exist");
  RecordingID id;
  id.call_id = std::string(before.substr(slash + 1));
  std::string_view head = before.substr(0, slash);
  size_t quote = head.rfind('"');
  id.directory = std::string(quote == std::string_view::npos ? head : head.substr(quote + 1));
  return id;
}

std::string rewriteCommand(std::string_view cmd, bool swap, bool multiple_channel) {
  std::string command(cmd);
  if (swap) {
    ReplaceFirst(command, "in.wav", "in.bak");
    ReplaceFirst(command, "out.wav", "in.wav");
    ReplaceFirst(command, "in.bak", "out.wav");
  }
  if (multiple_channel) ReplaceFirst(command, "-m", "-M");
  return command;
}

void convertRecording(const sync::Context& ctx, const RecordingRequest& request,
                      const Config& config) {
  auto start = std::chrono::steady_clock::now();
  RecordingID id;
  auto parsed = getRecordingID(request.Cmd);
  if (parsed.ok()) {
    id = std::move(parsed.value());
  } else {
    log::Warnf("parse [%s] get call id error: %s", request.Cmd, parsed.error());
  }
  const std::string& call_id = id.call_id;
  // A line whose legs cannot be found is never relocated, whatever the base.
  if (parsed.ok() &&
      id.directory.compare(0, config.html_base_dir.size(), config.html_base_dir) == 0 &&
      Relocate(id, config)) {
    return;
  }

  if (config.swap_recording_leg) {
    log::Debugf("RECORDING (%s): try swap command recording: %s", call_id, request.Cmd);
  }
  std::string command =
      rewriteCommand(request.Cmd, config.swap_recording_leg, config.multiple_channel_recording);
  if (errors::Error err = proc::RunShell(ctx, command); err) {
    log::Warnf("RECORDING (%s): execute command [%s] error: %s", call_id, command, err);
    return;
  }
  log::Debugf("RECORDING (%s): execute command [%s] spend: %s", call_id, command,
              humanize::FormatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace morra::recording
