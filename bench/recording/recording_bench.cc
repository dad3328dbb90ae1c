// Commands per second through convertRecording on N workers (N = the
// processors available to the process), side by side in the same run with
// `xargs -P N bash -c true` over the same count. Rounds alternate the two
// and the medians and the median of the paired ratios are printed.
//
//   recording_bench [COUNT] [ROUNDS]     (defaults 2000 and 5)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "framework/pkg/log/logger.h"
#include "framework/util/sys/sys.h"
#include "server/recording/recording.h"

namespace {

using namespace morra;
using Clock = std::chrono::steady_clock;

// Formats every line as the service would, then drops it.
class DiscardLogger : public log::Logger {
 public:
  bool Enabled(int) const override { return true; }
  void Output(int, std::string_view message) override { bytes_ += message.size(); }
  void Prefix(std::string_view) override {}
  void SetLevel(int) override {}

 private:
  std::atomic<size_t> bytes_{0};
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double RunWorkers(int workers, int count, const recording::Config& config) {
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        recording::convertRecording(sync::Context::Background(),
                                    recording::RecordingRequest{"true", 0}, config);
      }
    });
  }
  for (auto& t : threads) t.join();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double RunXargs(int workers, int count) {
  std::string command = "yes true | head -n " + std::to_string(count) + " | xargs -P " +
                        std::to_string(workers) + " -n 1 bash -c";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "xargs run failed\n");
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  int workers = sys::NumCPU();
  log::SetLogger(std::make_shared<DiscardLogger>());
  recording::Config config;
  config.html_base_dir = "/data/telvanta/html";
  config.recording_temp_dir = [](std::chrono::system_clock::time_point) {
    return std::string("/data/telvanta/html/web/runtime/19700101");
  };

  std::vector<double> ours, xargs, ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = RunWorkers(workers, count, config);
    double b = RunXargs(workers, count);
    ours.push_back(a);
    xargs.push_back(b);
    ratios.push_back(a / b);
    std::printf("round=%d workers=%d count=%d convert_per_s=%.0f xargs_per_s=%.0f ratio=%.3f\n", r,
                workers, count, a, b, a / b);
    std::fflush(stdout);
  }
  std::printf("median workers=%d count=%d convert_per_s=%.0f xargs_per_s=%.0f ratio=%.3f\n",
              workers, count, Median(ours), Median(xargs), Median(ratios));
  return 0;
}
