// The levelled logger every package writes through, and the process-wide
// logger slot. Levels: 1 TRACE (Printf), 2 DEBUG, 3 INFO, 4 WARN, 5 ERROR,
// 6 FATAL, 7 PANIC; any other number is named "TRACE" with colour 0.
// The two implementations are in console.h (standard output) and file.h
// (a log file with size-based rotation).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/pkg/log/format.h"

namespace morra::log {

inline constexpr int kTrace = 1;
inline constexpr int kDebug = 2;
inline constexpr int kInfo = 3;
inline constexpr int kWarn = 4;
inline constexpr int kError = 5;
inline constexpr int kFatal = 6;
inline constexpr int kPanic = 7;

// The level's name ("TRACE" for numbers outside 1..7).
std::string_view LevelText(int level);
// The level's ANSI colour number (0 for numbers outside 1..7).
int LevelColor(int level);

// A logger. Implementations are safe for use from any thread. The printf
// forms format only when the level passes the threshold.
class Logger {
 public:
  virtual ~Logger() = default;

  // True when a message of this level would be written.
  virtual bool Enabled(int level) const = 0;
  // Writes one already formatted message at the level (the level filter applies).
  virtual void Output(int level, std::string_view message) = 0;
  virtual void Prefix(std::string_view prefix) = 0;
  virtual void SetLevel(int level) = 0;

  template <class... A>
  void Printf(std::string_view f, const A&... a) { Logf(kTrace, f, a...); }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) { Logf(kDebug, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) { Logf(kInfo, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) { Logf(kWarn, f, a...); }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) { Logf(kError, f, a...); }
  // Fatal and Panic only log at their levels; they never end the process.
  template <class... A>
  void Fatalf(std::string_view f, const A&... a) { Logf(kFatal, f, a...); }
  template <class... A>
  void Panicf(std::string_view f, const A&... a) { Logf(kPanic, f, a...); }

  template <class... A>
  void Print(const A&... a) { LogArgs(kTrace, a...); }
  template <class... A>
  void Debug(const A&... a) { LogArgs(kDebug, a...); }
  template <class... A>
  void Info(const A&... a) { LogArgs(kInfo, a...); }
  template <class... A>
  void Warn(const A&... a) { LogArgs(kWarn, a...); }
  template <class... A>
  void Error(const A&... a) { LogArgs(kError, a...); }
  template <class... A>
  void Fatal(const A&... a) { LogArgs(kFatal, a...); }
  template <class... A>
  void Panic(const A&... a) { LogArgs(kPanic, a...); }

 protected:
  // Formats into the logger's own line; the default formats then calls Output.
  virtual void OutputFormat(int level, std::string_view format, std::span<const FormatArg> args) {
    Output(level, SprintfArgs(format, args));
  }

 private:
  template <class... A>
  void Logf(int level, std::string_view f, const A&... a) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      OutputFormat(level, f, {});
    } else {
      const FormatArg list[] = {MakeFormatArg(a)...};
      OutputFormat(level, f, list);
    }
  }
  template <class... A>
  void LogArgs(int level, const A&... a) {
    if (!Enabled(level)) return;
    Output(level, Sprint(a...));
  }
};

// The process-wide logger: a console logger from start-up until SetLogger.
Logger& Default();
// Replaces the process-wide logger. Call only during start-up, before other
// threads log; the previous logger is kept alive until the process ends.
void SetLogger(std::shared_ptr<Logger> logger);

template <class... A>
void Debugf(std::string_view f, const A&... a) { Default().Debugf(f, a...); }
template <class... A>
void Infof(std::string_view f, const A&... a) { Default().Infof(f, a...); }
template <class... A>
void Warnf(std::string_view f, const A&... a) { Default().Warnf(f, a...); }

}  // namespace morra::log
