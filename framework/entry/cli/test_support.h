// Test helpers: an in-memory connection for byte-exact frame checks and a
// loopback TCP listener.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "framework/entry/conn.h"
#include "framework/entry/tcp.h"

namespace morra::cli::testing {

// Reads from a fixed byte string (at most `chunk` bytes per Read, end of
// stream after it) and collects what is written. Writes may be made to fail
// or to come up short.
class MemoryConn : public entry::Conn {
 public:
  explicit MemoryConn(std::string input = "", size_t chunk = 1 << 20)
      : input_(std::move(input)), chunk_(chunk) {}

  errors::Result<size_t> Read(void* buf, size_t n) override {
    if (pos_ >= input_.size()) return errors::Error("EOF", errors::Kind::kEof);
    size_t k = std::min({n, chunk_, input_.size() - pos_});
    std::memcpy(buf, input_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  errors::Result<size_t> Write(const void* buf, size_t n) override {
    if (fail_writes) return errors::Error("broken pipe");
    size_t k = short_writes ? n / 2 : n;
    written.append(static_cast<const char*>(buf), k);
    ++write_calls;
    return k;
  }
  errors::Error Close() override { return errors::Error(); }
  std::string LocalAddr() const override { return "memory"; }
  std::string RemoteAddr() const override { return "memory"; }
  errors::Error SetDeadline(entry::Deadline) override { return errors::Error(); }
  errors::Error SetReadDeadline(entry::Deadline) override { return errors::Error(); }
  errors::Error SetWriteDeadline(entry::Deadline) override { return errors::Error(); }

  size_t consumed() const { return pos_; }

  std::string written;
  int write_calls = 0;
  bool fail_writes = false;
  bool short_writes = false;

 private:
  std::string input_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A listener on 127.0.0.1 at a free port.
inline std::shared_ptr<entry::TcpListener> listenLoopback() {
  auto l = entry::Listen("127.0.0.1:0");
  if (!l.ok()) std::abort();
  return *l;
}

}  // namespace morra::cli::testing
