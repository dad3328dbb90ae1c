/*
 * Holds the process-wide logger. Default returns the one set by SetLogger or, when none is set, a
 * console logger created during static initialization. Every installed logger is kept in a vector
 * that is never freed, so the raw pointer in current stays valid for any thread that loaded it.
 * The file also maps levels to names and colours and appends zero-padded local date and time text.
 */
#include "framework/pkg/log/logger.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "framework/pkg/log/console.h"
#include "framework/pkg/log/datetime.h"

namespace morra::log {

namespace {

// Both tables are indexed by level - 1. Levels outside kTrace..kPanic give "TRACE" and colour 0.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                            "ERROR", "FATAL", "PANIC"};
constexpr int kLevelColors[] = {37, 34, 32, 35, 31, 31, 31};

// Raw pointer to the installed logger; null means Default falls back to StartupConsole.
std::atomic<Logger*> current{nullptr};

// Keeps every installed logger alive until the process ends: a thread may
// still hold a reference from Default() when the slot is replaced. Never
// destroyed, so logging during exit stays safe.
std::vector<std::shared_ptr<Logger>>& Installed() {
  static auto* installed = new std::vector<std::shared_ptr<Logger>>();
  return *installed;
}
std::mutex& InstalledMutex() {
  static auto* mutex = new std::mutex();  // guards Installed() only
  return *mutex;
}

Logger& StartupConsole() {
  // The function-local static makes the console logger once, even under concurrent first calls,
  // and registers it in Installed so it is never destroyed.
  static Logger* console = [] {
    std::shared_ptr<Logger> logger = NewConsoleLogger();
    std::lock_guard lock(InstalledMutex());
    Installed().push_back(logger);
    return logger.get();
  }();
  return *console;
}

// The console logger reads its settings when the process starts.
[[maybe_unused]] const bool startup_console_ready = (StartupConsole(), true);

}  // namespace

std::string_view LevelText(int level) {
  if (level < kTrace || level > kPanic) return "TRACE";
  return kLevelNames[level - 1];
}

int LevelColor(int level) {
  if (level < kTrace || level > kPanic) return 0;
  return kLevelColors[level - 1];
}

// The acquire load pairs with the release store in SetLogger, so a thread that sees the pointer
// also sees the logger fully built.
Logger& Default() {
  Logger* logger = current.load(std::memory_order_acquire);
  return logger != nullptr ? *logger : StartupConsole();
}

void SetLogger(std::shared_ptr<Logger> logger) {
  // Passing null returns Default to the startup console; the previous logger stays alive in
  // Installed.
  if (logger == nullptr) {
    current.store(nullptr, std::memory_order_release);
    return;
  }
  Logger* raw = logger.get();
  {
    std::lock_guard lock(InstalledMutex());
    // Loggers are never removed, so each SetLogger call grows the vector by one.
    Installed().push_back(std::move(logger));
  }
  current.store(raw, std::memory_order_release);
}

namespace detail {

void Itoa(std::string& out, int value, int width) {
  char digits[16];
  int n = 0;
  bool negative = value < 0;
  // Unsigned negation handles INT_MIN. Zeros pad the digits after the sign up to width: 5 with
  // width 2 gives "05", and -5 with width 2 gives "-05".
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

void AppendDateTime(std::string& out, std::time_t t) {
  std::tm tm{};
  // localtime_r gives local time with years counted from 1900 and months from 0, so month 0 prints
  // "01".
  localtime_r(&t, &tm);
  Itoa(out, tm.tm_year + 1900, 4);
  out.push_back('-');
  Itoa(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  Itoa(out, tm.tm_mday, 2);
  out.push_back(' ');
  Itoa(out, tm.tm_hour, 2);
  out.push_back(':');
  Itoa(out, tm.tm_min, 2);
  out.push_back(':');
  Itoa(out, tm.tm_sec, 2);
}

}  // namespace detail

}  // namespace morra::log
