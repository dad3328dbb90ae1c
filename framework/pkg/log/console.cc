/*
 * Writes log lines to a file descriptor, standard output by default. Output and OutputFormat drop
 * messages below the threshold, then build the whole line in a local string: optional timestamp,
 * level tag in ANSI colour or plain text, optional bracketed prefix, message and newline, and pass
 * it to WriteLine. Each call builds its own string, so threads share only the prefix, the flags
 * and the atomic level.
 */
#include "framework/pkg/log/console.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "framework/pkg/log/datetime.h"
#include "framework/util/env/env.h"

namespace morra::log {

Console::Console(bool disable_color, bool disable_time)
    : Console(disable_color, disable_time, STDOUT_FILENO) {}

Console::Console(bool disable_color, bool disable_time, int fd)
    : DisableColor(disable_color), DisableTime(disable_time), fd_(fd) {}

void Console::Prefix(std::string_view prefix) { prefix_ = prefix; }

void Console::AppendHead(std::string& line, int level) const {
  if (!DisableTime) {
    detail::AppendDateTime(line, std::time(nullptr));
    line.push_back(' ');
  }
  if (DisableColor) {
    line.append(LevelText(level));
  } else {
    line.append("\33[0m\33[");
    // LevelColor gives the colour number, so INFO's 32 yields the tag "\33[0m\33[32m[INFO]\33[0m".
    detail::Itoa(line, LevelColor(level), 1);
    line.append("m[");
    line.append(LevelText(level));
    line.append("]\33[0m");
  }
  if (!prefix_.empty()) {
    line.append(" [");
    line.append(prefix_);
    line.push_back(']');
  }
  line.push_back(' ');
}

void Console::WriteLine(const std::string& line) const {
  const char* data = line.data();
  size_t left = line.size();
  // Loops because write() may take only part of the buffer, and retries when a signal interrupts
  // it; any other error drops the rest of the line.
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost; logging never fails its caller
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void Console::Output(int level, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line;
  // The extra 64 bytes cover the head (timestamp, colour codes, tag) so the appends usually need
  // no reallocation.
  line.reserve(64 + prefix_.size() + message.size());
  AppendHead(line, level);
  line.append(message);
  line.push_back('\n');
  WriteLine(line);
}

void Console::OutputFormat(int level, std::string_view format, std::span<const FormatArg> args) {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(96 + prefix_.size() + format.size());
  AppendHead(line, level);
  AppendSprintf(line, format, args);
  line.push_back('\n');
  WriteLine(line);
}

std::shared_ptr<Console> NewConsoleLogger() {
  bool disable_color = env::Truth(env::Get("QIR_DISABLE_LOG_COLOR", "false"));
  bool disable_time = env::Truth(env::Get("QIR_DISABLE_LOG_DATETIME", "false"));
  return std::make_shared<Console>(disable_color, disable_time);
}

}  // namespace morra::log
