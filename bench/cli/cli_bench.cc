// Command-channel figures, printed as plain lines:
//
//   1. "- healthy" round trips (request, full reply) per second over one
//      command-channel connection, side by side in the same run with POST
//      /-/healthy over one keep-alive HTTP connection to the HTTP channel
//      (when that channel is built). Rounds alternate the two; medians and
//      the median of the paired ratios are printed.
//   2. Rendering a 10,000-row table of records: ns per row and heap
//      allocations per reply.
//
//   cli_bench [SECONDS_PER_ROUND] [ROUNDS]     (defaults 2 and 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "framework/entry/cli/dial.h"
#include "framework/entry/cli/frame.h"
#include "framework/entry/cli/serialize.h"
#include "framework/entry/cli/server.h"
#include "framework/entry/cli/test_support.h"
#ifdef CLI_BENCH_HTTP
#include "framework/entry/http/server.h"
#endif

// Counts heap allocations so a reply's allocation count can be reported.
static std::atomic<long> g_allocations{0};
// Each allocation through the replaced global operator new increments g_allocations with relaxed
// ordering. A zero-byte request becomes a one-byte malloc so that a usable pointer still comes
// back. If malloc fails, bad_alloc is thrown.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms hand memory back to free, to match the malloc in operator new. The sized form
// ignores its size argument.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace morra;
using Clock = std::chrono::steady_clock;

// The vector is taken by value, so sorting never reorders the caller's data. An odd count returns
// the middle value; an even count returns the mean of the two middle values, e.g. {3,1,4,2} sorts
// to {1,2,3,4} and gives (2+3)/2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Round trips per second of "- healthy" on one command connection.
double commandRound(const std::string& address, double seconds) {
  // A failed dial prints the error and ends the whole process with status 1, with no retry.
  auto conn = cli::dialContext(sync::Context::Background(), address);
  if (!conn.ok()) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  // One reader serves the whole round, so bytes it has buffered carry over from one reply to the
  // next.
  cli::FrameReader reader(**conn);
  // Sequence numbers cycle through 1..65535 and skip 0: the first frame gets 1, and after 65535
  // the next is 1 again.
  uint16_t seq = 0;
  long count = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  // The clock is read only once per 100 round trips, so a round can run past `seconds` by up to 99
  // extra trips.
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i) {
      seq = seq == 65535 ? 1 : seq + 1;
      // A non-empty result from writeFrame is treated as failure and ends the process.
      if (cli::writeFrame(**conn,
                          cli::newFrame(cli::TypeCommand, cli::FlagEnd, seq, "- healthy"))) {
        std::exit(1);
      }
      // A reply may arrive as several frames. Each one must carry "Healthy", and reading stops at
      // the frame flagged FlagEnd; a read error or other data exits with status 1.
      for (;;) {
        auto f = cli::readFrame(reader);
        if (!f.ok() || f->Data != "Healthy") std::exit(1);
        if (f->Flag == cli::FlagEnd) break;
      }
      ++count;
    }
  }
  // The rate uses the time actually elapsed rather than the planned `seconds`, because the last
  // batch overruns, e.g. 50,000 trips in 2.1 s give about 23,810 per second.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (*conn)->Close();
  return count / elapsed;
}

#ifdef CLI_BENCH_HTTP
// Round trips per second of POST /-/healthy on one keep-alive connection.
double httpRound(const std::string& address, double seconds) {
  auto conn = cli::dialContext(sync::Context::Background(), address);
  if (!conn.ok()) std::exit(1);
  const std::string request =
      "POST /-/healthy HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\n\r\n";
  std::string buf;
  char chunk[4096];
  long count = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i) {
      if (!(*conn)->Write(request.data(), request.size()).ok()) std::exit(1);
      // Read the head, then Content-Length bytes of body.
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto n = (*conn)->Read(chunk, sizeof chunk);
        if (!n.ok()) std::exit(1);
        buf.append(chunk, *n);
      }
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) cl = buf.find("content-length: ");
      size_t length = cl < head_end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
      size_t total = head_end + 4 + length;
      while (buf.size() < total) {
        auto n = (*conn)->Read(chunk, sizeof chunk);
        if (!n.ok()) std::exit(1);
        buf.append(chunk, *n);
      }
      if (buf.find("Healthy", head_end) == std::string::npos) std::exit(1);
      buf.erase(0, total);
      ++count;
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (*conn)->Close();
  return count / elapsed;
}
#endif

// Serve runs on background threads whose lambdas capture the servers and listeners by reference.
// Each Shutdown therefore comes before its join, so that Serve returns while those objects still
// exist.
void benchRoundTrips(double seconds, int rounds) {
  auto ctx = sync::Context::Background();
  auto command = cli::New(ctx);
  command->Handle("/-/healthy", "",
                  [](cli::Context& c) { return c.Success(value::Value("Healthy")); });
  auto command_listener = cli::testing::listenLoopback();
  std::thread command_serving([&] { command->Serve(command_listener); });
#ifdef CLI_BENCH_HTTP
  auto http = http::New(ctx);
  http->Handle("POST", "/-/healthy",
               [](http::Context& c) { return c.Success(value::Value("Healthy")); });
  auto http_listener = cli::testing::listenLoopback();
  std::thread http_serving([&] { http->Serve(http_listener); });
#endif
  // The 100 ms pause gives the serving threads time to enter Serve before the first dial.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<double> cmd_rates, http_rates, ratios;
  for (int r = 0; r < rounds; ++r) {
    double c = commandRound(command_listener->Addr(), seconds);
    cmd_rates.push_back(c);
    std::printf("round=%d command_rps=%.0f", r + 1, c);
#ifdef CLI_BENCH_HTTP
    double h = httpRound(http_listener->Addr(), seconds);
    http_rates.push_back(h);
    // The ratio is taken within one round, e.g. 30,000 against 20,000 gives 1.5. The printed
    // paired_ratio is the median of these per-round ratios, not the ratio of the two medians.
    ratios.push_back(c / h);
    std::printf(" http_rps=%.0f ratio=%.2f", h, c / h);
#endif
    std::printf("\n");
  }
  std::printf("median command_rps=%.0f", median(cmd_rates));
#ifdef CLI_BENCH_HTTP
  std::printf(" http_rps=%.0f paired_ratio=%.2f", median(http_rates), median(ratios));
  http->Shutdown();
  http_serving.join();
#else
  std::printf(" (HTTP channel not built: no HTTP figure)");
#endif
  std::printf("\n");
  command->Shutdown();
  command_serving.join();
}

void benchRendering(int rounds) {
  constexpr int kRows = 10000;
  value::Value::List items;
  // Reserving kRows up front keeps push_back from reallocating while the table is built.
  items.reserve(kRows);
  auto now = value::Time::Now();
  for (int i = 0; i < kRows; ++i) {
    items.push_back(value::RecordBuilder()
                        .Add("ID", "id", int64_t{i})
                        .Add("Name", "name", "caller-" + std::to_string(i))
                        .AddTagged("Duration", "duration", "Secs", 12.5 + i)
                        .Add("Started", "started", now)
                        .Build());
  }
  value::Value table = value::Value::MakeList(std::move(items));
  (void)cli::serialize(table);  // warm the buffer pool
  std::vector<double> ns_per_row;
  long allocations = 0;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    // The allocation figure is the difference of the process-wide counter across one serialize
    // call. The servers have been shut down and joined by this point.
    long before = g_allocations.load();
    auto start = Clock::now();
    auto text = cli::serialize(table);
    auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // Only the last round's allocation count and byte size are kept, while ns_per_row collects
    // every round for the median.
    allocations = g_allocations.load() - before;
    // A failed serialize reports 0 bytes instead of stopping the run.
    bytes = text.ok() ? text->size() : 0;
    // For example, 15,000,000 ns spent on 10,000 rows gives 1,500 ns per row.
    ns_per_row.push_back(elapsed / kRows);
  }
  std::printf("render rows=%d bytes=%zu median_ns_per_row=%.0f allocations_per_reply=%ld\n", kRows,
              bytes, median(ns_per_row), allocations);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  benchRoundTrips(seconds, rounds);
  // Rendering runs at least 5 rounds even when ROUNDS is smaller, e.g. ROUNDS=2 still gives 5.
  benchRendering(std::max(rounds, 5));
  return 0;
}
