// The console logger: one line per message on standard output, with an
// optional colour tag and an optional local timestamp.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "framework/pkg/log/logger.h"

namespace morra::log {

// Lines look like "2025-03-19 14:02:03 <tag> message", where the tag is
// "\33[0m\33[32m[INFO]\33[0m" in colour or "INFO" without, followed by
// " [prefix]" when a prefix is set. Each line reaches the output in a single
// write() call, so lines from different threads never interleave; no lock is
// taken.
class Console final : public Logger {
 public:
  // Writes to standard output.
  Console(bool disable_color, bool disable_time);
  // Writes to fd, which the caller keeps open while the logger is in use.
  Console(bool disable_color, bool disable_time, int fd);

  // Threshold: messages of a lower level are dropped.
  std::atomic<int> Level{0};
  // Set at construction; change them only before the logger is shared.
  bool DisableColor;
  bool DisableTime;

  bool Enabled(int level) const override { return level >= Level.load(std::memory_order_relaxed); }
  void Output(int level, std::string_view message) override;
  // Call during set-up only, before other threads log through this logger.
  void Prefix(std::string_view prefix) override;
  void SetLevel(int level) override { Level.store(level, std::memory_order_relaxed); }

 protected:
  void OutputFormat(int level, std::string_view format, std::span<const FormatArg> args) override;

 private:
  void AppendHead(std::string& line, int level) const;
  void WriteLine(const std::string& line) const;

  int fd_;
  std::string prefix_;
};

// A console logger on standard output, level 0, no prefix. The colour is off
// when "QIR_DISABLE_LOG_COLOR" reads as true, the timestamp when
// "QIR_DISABLE_LOG_DATETIME" does (both trimmed, default "false").
std::shared_ptr<Console> NewConsoleLogger();

}  // namespace morra::log
