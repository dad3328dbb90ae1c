// Route lookups in a table of 50 routes: a static route, a route with two
// parameters and a catch-all route, each beside a lookup of the same path
// in a std::unordered_map<std::string, ...>. The "bytes/lookup" and
// "allocs/lookup" counters come from the replaced global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/entry/http/router/router.h"

// operator new and delete are replaced by malloc and free together, which
// g++ cannot see across the inlined standard containers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> gAllocs{0};
std::atomic<uint64_t> gBytes{0};

}  // namespace

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace morra::router {
namespace {

// 50 routes of a typical management API.
std::vector<std::string> routeTable() {
  std::vector<std::string> routes = {
      "/-/healthy",
      "/-/run/state",
      "/debug/pprof/",
      "/debug/pprof/heap",
      "/debug/pprof/profile",
      "/users/:id",
      "/users/:id/posts/:post",
      "/static/*filepath",
      "/api/v1/calls",
      "/api/v1/calls/:callId",
      "/api/v1/calls/:callId/recording",
      "/api/v1/queues",
      "/api/v1/queues/:queue/members/:member",
      "/api/v1/agents",
      "/api/v1/agents/:agent/status",
      "/api/v1/cdr/:day/:id",
      "/files/*path",
  };
  for (int i = 0; routes.size() < 50; i++) {
    routes.push_back("/admin/section" + std::to_string(i) + "/settings");
  }
  return routes;
}

// Reports the allocations made while it lives as per-iteration counters.
class CountAllocations {
 public:
  explicit CountAllocations(benchmark::State& state)
      : state_(state), allocs_(gAllocs.load()), bytes_(gBytes.load()) {}
  ~CountAllocations() {
    // Read both before the counters map allocates its entries.
    const auto allocs = static_cast<double>(gAllocs.load() - allocs_);
    const auto bytes = static_cast<double>(gBytes.load() - bytes_);
    state_.counters["allocs/lookup"] =
        benchmark::Counter(allocs, benchmark::Counter::kAvgIterations);
    state_.counters["bytes/lookup"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  uint64_t allocs_;
  uint64_t bytes_;
};

struct Fixture {
  Fixture() {
    for (const auto& r : routeTable()) {
      root.addRoute(r, std::make_shared<const Handle>([](ResponseWriter&, Request&, Params*) {}));
      byPath.emplace(r, static_cast<int>(byPath.size()));
    }
    params.reserve(4);
  }
  node root;
  std::unordered_map<std::string, int> byPath;
  Params params;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void lookupTree(benchmark::State& state, const std::string& path) {
  Fixture& f = fixture();
  Params* list = &f.params;
  const ParamsSource source = [list] {
    list->clear();
    return list;
  };
  CountAllocations counted(state);
  for (auto _ : state) {
    node::Lookup found = f.root.getValue(path, &source);
    benchmark::DoNotOptimize(found);
    if (found.handle == nullptr) state.SkipWithError("no route");
  }
}

void lookupMap(benchmark::State& state, const std::string& path) {
  Fixture& f = fixture();
  // The map needs the route's own text; the same path is looked up.
  CountAllocations counted(state);
  for (auto _ : state) {
    auto it = f.byPath.find(path);
    benchmark::DoNotOptimize(it);
  }
}

// The whole dispatch through the router, for a sense of its overhead.
void dispatch(benchmark::State& state, const std::string& method, const std::string& path) {
  static Router* r = [] {
    Router* router = New().release();
    for (const auto& route : routeTable()) {
      router->Replace("GET", route, [](ResponseWriter&, Request&, Params*) {});
    }
    return router;
  }();
  Request req;
  req.method = method;
  req.path = path;
  ResponseWriter w;
  CountAllocations counted(state);
  for (auto _ : state) {
    r->ServeHTTP(w, req);
  }
}

const std::string kStatic = "/api/v1/agents";
const std::string kTwoParams = "/api/v1/queues/sales/members/1001";
const std::string kCatchAll = "/static/css/site/main.css";

BENCHMARK_CAPTURE(lookupTree, static, kStatic);
BENCHMARK_CAPTURE(lookupMap, static, kStatic);
BENCHMARK_CAPTURE(lookupTree, two_params, kTwoParams);
BENCHMARK_CAPTURE(lookupMap, two_params, kTwoParams);
BENCHMARK_CAPTURE(lookupTree, catch_all, kCatchAll);
BENCHMARK_CAPTURE(lookupMap, catch_all, kCatchAll);
BENCHMARK_CAPTURE(dispatch, static, "GET", kStatic);
BENCHMARK_CAPTURE(dispatch, two_params, "GET", kTwoParams);
BENCHMARK_CAPTURE(dispatch, catch_all, "GET", kCatchAll);

}  // namespace
}  // namespace morra::router

BENCHMARK_MAIN();
