// The file logger: appends lines to a log file and rotates it by size into
// numbered backups (Filename.1 newest ... Filename.N oldest).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/pkg/log/logger.h"
#include "framework/util/errors/errors.h"

namespace morra::log {

// Lines look like "2025-03-19 14:02:03 [WARN] message"; the prefix and
// Format play no part in them. Every line is built in one reusable buffer
// under the logger's lock and written with one write() call, so a line
// allocates at most for its message. Safe for use from any thread.
//
// Rotation: after a write brings the byte count of the current file to
// MaxSize or more (MaxSize > 0), the file is closed, Filename.MaxLogFiles is
// removed, every other existing Filename.i (and Filename itself as i = 0)
// moves to Filename.(i+1), and Filename is opened afresh. MaxLogFiles 0 thus
// deletes the current file; a negative MaxLogFiles keeps appending to it.
// Logging never reports failures: a failed write or rotation loses that line.
class File final : public Logger {
 public:
  // Does not open the file; see Open.
  explicit File(std::string filename);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Set these before the logger is shared (Level may change at any time).
  std::string Filename;       // "filename"
  int64_t MaxSize = 0;        // "max_size": rotation threshold in bytes; <= 0 never rotates
  int MaxLogFiles = 0;        // "max_log_files": numbered backups kept
  std::string Format;         // "format": carried only
  std::atomic<int> Level{0};  // "level": threshold

  // Opens Filename for appending (created with mode 0600, parent directories
  // are not created) and counts its current length. Returns the open error,
  // else the error of reading the length (the file is then open anyway).
  errors::Error Open();
  // Closes the file; none when there was no open file, a failure when it
  // was already closed. Later lines are lost until Open.
  errors::Error Close();
  // Closes and re-opens Filename (after it was moved away by another tool)
  // and counts its length again.
  errors::Error Reload();

  struct WriteResult {
    size_t count = 0;
    errors::Error error;  // the write error, else the rotation error
  };
  // Writes raw bytes with the same size accounting and rotation as a line.
  WriteResult Write(std::string_view bytes);

  bool Enabled(int level) const override { return level >= Level.load(std::memory_order_relaxed); }
  void Output(int level, std::string_view message) override;
  // Kept but not used in the file's lines.
  void Prefix(std::string_view prefix) override;
  void SetLevel(int level) override { Level.store(level, std::memory_order_relaxed); }

 protected:
  void OutputFormat(int level, std::string_view format, std::span<const FormatArg> args) override;

 private:
  // Starts buf_ with the timestamp and level tag. REQUIRES: mutex_ held.
  void BeginLine(int level);
  // Writes data, counts it and rotates when due. REQUIRES: mutex_ held.
  WriteResult WriteLocked(std::string_view data);
  errors::Error OpenLocked();
  errors::Error Rotate();

  std::mutex mutex_;
  std::string buf_;
  int fd_ = -1;
  bool closed_ = false;  // Close was called on an open file
  std::string prefix_;
  int64_t size_ = 0;
  // The timestamp text of the second last written, reused within that second.
  std::time_t stamp_second_ = -1;
  char stamp_[32] = {};
  size_t stamp_len_ = 0;
};

// A file logger for filename: no rotation, no backups, level 0, not open.
std::shared_ptr<File> NewFileLogger(std::string filename);

}  // namespace morra::log
