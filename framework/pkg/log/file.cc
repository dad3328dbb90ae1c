/*
 * Implements the file logger. Lines are built in one shared buffer and written under one mutex,
 * and every write adds to a running byte count that decides rotation. OpenLocked sets the count
 * from the file's current length, WriteLocked adds each write and calls Rotate once the count
 * reaches MaxSize, and Rotate shifts the backups and opens a fresh file. The closed_ flag lets
 * Close and Rotate tell a closed file apart from one never opened.
 */
#include "framework/pkg/log/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/pkg/log/datetime.h"

namespace morra::log {

namespace {

constexpr size_t kInitialBuffer = 1024;

errors::Error Failure(std::string_view op, const std::string& path, int errnum) {
  std::string prefix(op);
  prefix.push_back(' ');
  prefix.append(path);
  // Builds the prefix "op path", such as "rename app.log.1", and passes it with the errno to
  // FromErrno.
  return errors::FromErrno(prefix, errnum);
}

// Appends to path, creating it with mode 0600 when missing.
int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

File::File(std::string filename) : Filename(std::move(filename)) { buf_.reserve(kInitialBuffer); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<File> NewFileLogger(std::string filename) {
  return std::make_shared<File>(std::move(filename));
}

errors::Error File::OpenLocked() {
  // A descriptor already held is closed first, so calling Open or Reload again does not leave the
  // old one open.
  if (fd_ >= 0) ::close(fd_);
  fd_ = OpenForAppend(Filename);
  if (fd_ < 0) return Failure("open", Filename, errno);
  closed_ = false;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Failure("stat", Filename, errno);
  // The count starts at the current length: a file already holding 90 bytes with MaxSize 100
  // rotates after 10 more bytes.
  size_ = st.st_size;
  return {};
}

errors::Error File::Open() {
  std::lock_guard lock(mutex_);
  return OpenLocked();
}

errors::Error File::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    if (closed_)
      return errors::Error("close " + Filename + ": file already closed", errors::Kind::kClosed);
    return {};
  }
  // The descriptor is released even when close reports a failure; keeping
  // its number could later write into an unrelated file.
  int rc = ::close(fd_);
  int errnum = errno;
  fd_ = -1;
  // closed_ marks an explicit close, so a second Close reports kClosed while Close on a
  // never-opened logger returns no error.
  closed_ = true;
  if (rc != 0) return Failure("close", Filename, errnum);
  return {};
}

errors::Error File::Reload() {
  std::lock_guard lock(mutex_);
  return OpenLocked();
}

void File::Prefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  prefix_ = prefix;
}

errors::Error File::Rotate() {
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    int errnum = errno;
    fd_ = -1;
    closed_ = true;
    if (rc != 0) return Failure("close", Filename, errnum);
  } else if (closed_) {
    return errors::Error("close " + Filename + ": file already closed", errors::Kind::kClosed);
  }
  // Walks from the highest number down so each rename goes to a name already vacated: with
  // MaxLogFiles 3 and files app.log, .1 and .3, .3 is removed, .1 becomes .2 and app.log becomes
  // .1. With MaxLogFiles 0 the current file is the one removed; a negative value skips the loop
  // and reopens the same file.
  for (int i = MaxLogFiles; i >= 0; --i) {
    std::string name = Filename;
    if (i > 0) {
      name.push_back('.');
      name.append(std::to_string(i));
    }
    if (!Exists(name)) continue;
    if (i == MaxLogFiles) {
      if (::unlink(name.c_str()) != 0) return Failure("remove", name, errno);
    } else {
      std::string next = Filename + "." + std::to_string(i + 1);
      if (::rename(name.c_str(), next.c_str()) != 0) return Failure("rename", name, errno);
    }
  }
  // size_ is left alone here; WriteLocked resets it only after the whole rotation succeeded.
  fd_ = OpenForAppend(Filename);
  if (fd_ < 0) return Failure("open", Filename, errno);
  closed_ = false;
  return {};
}

File::WriteResult File::WriteLocked(std::string_view data) {
  WriteResult result;
  if (fd_ < 0) {
    result.error = Failure("write", Filename, EBADF);
    return result;
  }
  // Continues after partial writes and retries on EINTR; count reports the bytes that reached the
  // file even when an error stops the loop.
  while (result.count < data.size()) {
    ssize_t n = ::write(fd_, data.data() + result.count, data.size() - result.count);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = Failure("write", Filename, errno);
      return result;
    }
    result.count += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(result.count);
  // The check follows the write, so the line that reaches MaxSize stays in the old file: 95 bytes
  // plus a 5-byte line makes 100 and rotates with those bytes in the backup.
  if (MaxSize > 0 && size_ >= MaxSize) {
    result.error = Rotate();
    if (result.error.ok()) {
      size_ = 0;
    } else if (fd_ < 0) {
      // A step of the rotation failed after the file was closed: keep
      // appending to the current file rather than losing every later line.
      // The count stays, so the next line tries the rotation again.
      fd_ = OpenForAppend(Filename);
      closed_ = fd_ < 0 && closed_;
    }
  }
  return result;
}

File::WriteResult File::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  return WriteLocked(bytes);
}

void File::BeginLine(int level) {
  buf_.clear();
  std::time_t now = std::time(nullptr);
  // The timestamp is formatted once per second and copied from stamp_ for later lines in that
  // second.
  if (now != stamp_second_) {
    detail::AppendDateTime(buf_, now);
    stamp_len_ = std::min(buf_.size(), sizeof(stamp_));
    std::memcpy(stamp_, buf_.data(), stamp_len_);
    stamp_second_ = now;
  } else {
    buf_.append(stamp_, stamp_len_);
  }
  buf_.append(" [");
  buf_.append(LevelText(level));
  buf_.append("] ");
}

void File::Output(int level, std::string_view message) {
  // The level is checked before locking, so dropped messages never wait on the mutex or touch the
  // file.
  if (!Enabled(level)) return;
  std::lock_guard lock(mutex_);
  BeginLine(level);
  buf_.append(message);
  buf_.push_back('\n');
  WriteLocked(buf_);
}

void File::OutputFormat(int level, std::string_view format, std::span<const FormatArg> args) {
  if (!Enabled(level)) return;
  std::lock_guard lock(mutex_);
  BeginLine(level);
  AppendSprintf(buf_, format, args);
  buf_.push_back('\n');
  WriteLocked(buf_);
}

}  // namespace morra::log
