// One file log line against a raw write() of an equally long, already
// formatted line to the same kind of file. Allocations are counted by the
// replaced global operator new below.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "framework/pkg/log/file.h"

namespace {

// Both counters grow with every scalar and array new. The benchmarks read differences across their
// timed loops.
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocated_bytes{0};

// The scalar and array forms of new share this path. A zero size is allocated as one byte, and a
// malloc failure throws bad_alloc.
void* CountedAlloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return CountedAlloc(size); }
void* operator new[](size_t size) { return CountedAlloc(size); }
// All four delete forms free the memory, matching the malloc in CountedAlloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// A scratch directory beside the other temporary files, removed at the end.
class ScratchDir {
 public:
  // mkdtemp fills in the XXXXXX of tmpl in place and creates the directory. Without it neither
  // benchmark has a place to write, so the process aborts.
  ScratchDir() {
    char tmpl[] = "/tmp/morra-log-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  // Both file names either benchmark may create are unlinked, and a missing file just makes its
  // unlink fail. The directory is removed last, since rmdir succeeds only on an empty directory.
  ~ScratchDir() {
    ::unlink((path_ + "/file.log").c_str());
    ::unlink((path_ + "/raw.log").c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The message the file logger formats for every line.
constexpr const char* kFormat = "request %s from %s answered %d in %v";
const std::string kPath = "/api/v1/monitor/status";
const std::string kPeer = "127.0.0.1:54321";

// Counter differences are divided by the iteration count, e.g. 3,000,000 allocations over
// 1,000,000 lines give 3 per line.
void ReportAllocations(benchmark::State& state, uint64_t count0, uint64_t bytes0) {
  double lines = static_cast<double>(state.iterations());
  state.counters["allocs_per_line"] = static_cast<double>(allocations.load() - count0) / lines;
  state.counters["bytes_alloc_per_line"] =
      static_cast<double>(allocated_bytes.load() - bytes0) / lines;
}

// The length of the line the file logger writes (timestamp, tag, message, newline).
size_t FileLineLength() {
  // " [INFO] " is 8 characters, so the result is the message length plus 28, e.g. a 60-character
  // message gives 88.
  return 19 + std::string(" [INFO] ").size() +
         morra::log::Sprintf(kFormat, kPath, kPeer, 200, 1.25).size() + 1;
}

void BM_FileLogLine(benchmark::State& state) {
  ScratchDir dir;
  auto file = morra::log::NewFileLogger(dir.path() + "/file.log");
  // If the file cannot be opened, the benchmark is skipped before its timed loop and no counters
  // are set.
  if (!file->Open().ok()) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  // The snapshot is taken after the logger is created and opened, so its setup allocations stay
  // out of the per-line figures.
  uint64_t count0 = allocations.load();
  uint64_t bytes0 = allocated_bytes.load();
  for (auto _ : state) {
    file->Infof(kFormat, kPath, kPeer, 200, 1.25);
  }
  ReportAllocations(state, count0, bytes0);
  // FileLineLength formats the message again here, but only after ReportAllocations has taken its
  // difference, so those allocations are not counted.
  state.counters["line_bytes"] = static_cast<double>(FileLineLength());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(FileLineLength()));
  file->Close();
}
BENCHMARK(BM_FileLogLine);

void BM_RawWrite(benchmark::State& state) {
  ScratchDir dir;
  std::string path = dir.path() + "/raw.log";
  // O_APPEND matches a log file that only grows, and the file is created with owner-only
  // permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the raw file");
    return;
  }
  // The raw line matches the logged line in length: FileLineLength() - 1 'x' characters plus a
  // newline. This makes the two bytes-per-second figures compare equal sizes.
  std::string line(FileLineLength() - 1, 'x');
  line.push_back('\n');
  uint64_t count0 = allocations.load();
  uint64_t bytes0 = allocated_bytes.load();
  for (auto _ : state) {
    // DoNotOptimize keeps each write call in the loop. Short or failed writes are not checked.
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ReportAllocations(state, count0, bytes0);
  state.counters["line_bytes"] = static_cast<double>(line.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  ::close(fd);
}
BENCHMARK(BM_RawWrite);

// The message formatting alone, into a reused buffer.
void BM_FormatMessage(benchmark::State& state) {
  // The buffer is reserved once and cleared on each pass, so its capacity is reused and the
  // allocations counted come from formatting alone.
  std::string buf;
  buf.reserve(1024);
  uint64_t count0 = allocations.load();
  uint64_t bytes0 = allocated_bytes.load();
  for (auto _ : state) {
    buf.clear();
    // The argument array is rebuilt on every iteration, so building it is part of the timed cost.
    const morra::log::FormatArg args[] = {
        morra::log::MakeFormatArg(kPath), morra::log::MakeFormatArg(kPeer),
        morra::log::MakeFormatArg(200), morra::log::MakeFormatArg(1.25)};
    morra::log::AppendSprintf(buf, kFormat, args);
    benchmark::DoNotOptimize(buf.data());
  }
  ReportAllocations(state, count0, bytes0);
}
BENCHMARK(BM_FormatMessage);

}  // namespace

BENCHMARK_MAIN();
