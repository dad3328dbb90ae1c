#include "framework/util/pool/pool.h"

#include <mutex>
#include <vector>

namespace morra::pool {

namespace {

// Idle buffers beyond this count, or larger than this size, are dropped so
// a burst of big replies does not pin memory.
constexpr size_t kMaxIdle = 64;
constexpr size_t kMaxKeptCapacity = 1 << 20;

struct Pool {
  std::mutex mu;
  std::vector<Buffer> idle;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // lives for the process; never destroyed
  return *pool;
}

}  // namespace

Buffer GetBuffer() {
  Pool& p = ThePool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.idle.empty()) {
      Buffer b = std::move(p.idle.back());
      p.idle.pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

void PutBuffer(Buffer buffer) {
  if (!buffer || buffer->capacity() > kMaxKeptCapacity) return;
  buffer->clear();
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.idle.size() < kMaxIdle) p.idle.push_back(std::move(buffer));
}

}  // namespace morra::pool
