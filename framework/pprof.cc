// The profiling routes of debug mode. This is native code, so each route
// serves what the process can really tell about itself: the CPU profile
// comes from the CPU profiler linked in (a file the standard pprof tool
// reads), threads from /proc, the heap from the allocator's statistics.
// What has no native counterpart says so in plain text.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/entry/http/server.h"
#include "framework/service.h"

namespace morra::framework {

namespace {

using http::Request;
using http::ResponseWriter;

// The named handler takes the profile name from whatever follows this prefix in the path.
const char* const kPrefix = "/debug/pprof/";

// Reads the whole file as bytes; a path that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The first value of a query parameter of the raw query, undecoded.
std::string queryValue(std::string_view raw, std::string_view name) {
  // Consumes one "name=value" pair per pass, shrinking raw past each '&'. Example: raw
  // "x=1&seconds=5", name "seconds": "x=1" fails, then "5" is returned. A bare name without '='
  // gives an empty string, the same as an absent one.
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
  }
  return std::string();
}

// Every text reply goes through here; nosniff stops browsers from reading the body as some other
// type.
void plain(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

// A 501 reply for profiles with no native counterpart, naming the profile and the reason.
void notAvailable(ResponseWriter& w, std::string_view what, std::string_view why) {
  plain(w, 501,
        std::string(what) + " is not available in this program: " + std::string(why) + "\n");
}

// Every thread of the process with its name and scheduler state.
void threads(ResponseWriter& w, Request&) {
  std::vector<std::string> lines;
  // Each entry of /proc/self/task is one thread id; if the directory cannot be opened the reply
  // reports zero threads.
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      // Skips the "." and ".." entries.
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string stat = readFile(base + "/stat");
      // "tid (name) S ..." where the name may hold spaces and parentheses.
      auto close = stat.rfind(')');
      std::string state =
          close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
      std::string name = readFile(base + "/comm");
      // comm ends with a newline, which would otherwise split the line.
      if (!name.empty() && name.back() == '\n') name.pop_back();
      std::string wchan = readFile(base + "/wchan");
      std::string line = "thread " + std::string(e->d_name) + " [" + name + "] state " + state;
      // An empty or "0" wait channel is left out of the line.
      if (!wchan.empty() && wchan != "0") line += " waiting in " + wchan;
      lines.push_back(line);
    }
    closedir(dir);
  }
  std::string out = "threads: " + std::to_string(lines.size()) + "\n\n";
  for (const auto& l : lines) out += l + "\n";
  out +=
      "\nStates: R running, S sleeping, D disk wait, T stopped, Z zombie. "
      "Stacks of other threads are not sampled.\n";
  plain(w, 200, out);
}

// The allocator's statistics and the process's memory figures.
void heap(ResponseWriter& w, Request&) {
  // mallinfo2 reports size_t fields, so large heaps are not cut down to int as in mallinfo.
  struct mallinfo2 m = mallinfo2();
  std::ostringstream out;
  out << "heap (glibc malloc statistics, bytes)\n"
      << "arena: " << m.arena << "\n"
      << "ordblks: " << m.ordblks << "\n"
      << "smblks: " << m.smblks << "\n"
      << "hblks: " << m.hblks << "\n"
      << "hblkhd: " << m.hblkhd << "\n"
      << "fsmblks: " << m.fsmblks << "\n"
      << "uordblks: " << m.uordblks << "\n"
      << "fordblks: " << m.fordblks << "\n"
      << "keepcost: " << m.keepcost << "\n\nprocess memory\n";
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 is a prefix test; only the Vm* and Rss* lines of the status file are
    // kept.
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0) out << line << "\n";
  }
  char* xml = nullptr;
  size_t size = 0;
  // malloc_info writes XML to a FILE, so a memory stream collects it; xml and size are valid only
  // after fclose, and the buffer belongs to the caller, hence free.
  if (FILE* mem = open_memstream(&xml, &size)) {
    malloc_info(0, mem);
    std::fclose(mem);
    out << "\nmalloc_info\n" << std::string(xml, size);
    std::free(xml);
  }
  plain(w, 200, out.str());
}

void cmdline(ResponseWriter& w, Request&) {
  std::string args = readFile("/proc/self/cmdline");
  // The arguments are NUL-separated with a trailing NUL; only that last one is dropped, so the
  // inner separators stay in the body.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  plain(w, 200, args);
}

void symbol(ResponseWriter& w, Request& r) {
  // A request with no query gets only the num_symbols line.
  if (r.raw_query.empty()) {
    plain(w, 200, "num_symbols: 1\n");
    return;
  }
  std::string out;
  std::string_view rest = r.raw_query;
  while (!rest.empty()) {
    // Addresses are joined by '+'; base 0 lets "0x..." hex and plain decimal both parse, and an
    // empty word or one with trailing characters is skipped.
    auto plus = rest.find('+');
    std::string word(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    char* end = nullptr;
    unsigned long long addr = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || end == nullptr || *end != '\0') continue;
    Dl_info info{};
    // Addresses that dladdr cannot map to a named symbol are left out of the reply.
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    // Status 0 means demangled holds a malloc'd name; otherwise the raw symbol is printed, and
    // free of a null pointer does nothing.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    char head[32];
    // "%#llx " prefixes 0x; 32 bytes hold any 64-bit value plus the space.
    std::snprintf(head, sizeof(head), "%#llx ", addr);
    out += head;
    out += status == 0 && demangled ? demangled : info.dli_sname;
    out += "\n";
    std::free(demangled);
  }
  plain(w, 200, out);
}

}  // namespace

void Application::registerProfiling() {
  // The index serves a named profile for the last path element, and the
  // listing for the bare prefix.
  auto named = [](ResponseWriter& w, Request& r) {
    // The text after the prefix names the profile: "/debug/pprof/heap" gives "heap", and the bare
    // prefix gives an empty name, which serves the HTML index.
    std::string name = r.path.size() > std::string_view(kPrefix).size()
                           ? r.path.substr(std::string_view(kPrefix).size())
                           : std::string();
    // The goroutine profile is answered with the thread listing.
    if (name == "goroutine") return threads(w, r);
    if (name == "heap") return heap(w, r);
    if (name == "mutex") {
      return notAvailable(w, "the lock contention profile",
                          "locks are standard mutexes that record no contention");
    }
    if (name == "threadcreate") {
      return notAvailable(w, "the thread creation profile",
                          "thread creation sites are not recorded; see goroutine for the "
                          "threads that exist");
    }
    // Any other non-empty name is answered with 404.
    if (!name.empty()) return plain(w, 404, "Unknown profile\n");
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(
        "<html><head><title>/debug/pprof/</title></head><body>\n"
        "<p>Profiles of this process:</p>\n<ul>\n"
        "<li><a href=\"cmdline\">cmdline</a>: the command line, arguments separated by NUL "
        "bytes</li>\n"
        "<li><a href=\"goroutine\">goroutine</a>: every thread with its name and state</li>\n"
        "<li><a href=\"heap\">heap</a>: the allocator's statistics</li>\n"
        "<li><a href=\"profile\">profile</a>: a CPU profile over ?seconds=N (default 30), for "
        "the pprof tool</li>\n"
        "<li><a href=\"symbol\">symbol</a>: function names for addresses given as "
        "?0xADDR+0xADDR</li>\n"
        "<li>mutex, threadcreate, trace: not available in this program</li>\n"
        "</ul>\n</body></html>\n");
  };
  // The lambda holds its own copy of the application context, which bounds the profiling wait.
  auto ctx = ctx_;
  auto profile = [ctx](ResponseWriter& w, Request& r) {
    std::string text = queryValue(r.raw_query, "seconds");
    long seconds = 30;
    if (!text.empty()) {
      char* end = nullptr;
      seconds = std::strtol(text.c_str(), &end, 10);
      // Base-10 parse; trailing characters, zero or a negative number fall back to 30. Example:
      // "seconds=5" gives 5, "seconds=5s" gives 30.
      if (*end != '\0' || seconds <= 0) seconds = 30;
    }
    char path[] = "/tmp/morra-cpu-XXXXXX";
    // mkstemp creates a fresh file from the XXXXXX template; only its name is needed, so the
    // descriptor is closed at once and the profiler writes to the path.
    int fd = mkstemp(path);
    if (fd < 0) return plain(w, 500, "Could not enable CPU profiling: no temporary file\n");
    ::close(fd);
    // ProfilerStart returns 0 when it cannot start, reported here as a profile already in
    // progress; the empty temporary file is removed first.
    if (ProfilerStart(path) == 0) {
      ::unlink(path);
      return plain(w, 500, "Could not enable CPU profiling: a profile is being taken already\n");
    }
    sync::Sleep(ctx, std::chrono::seconds(seconds));
    // Flushing and stopping before the read puts the whole profile in the file, which is then
    // deleted.
    ProfilerFlush();
    ProfilerStop();
    std::string data = readFile(path);
    ::unlink(path);
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Disposition", "attachment; filename=\"profile\"");
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    w.Write(data);
  };
  auto trace = [](ResponseWriter& w, Request&) {
    notAvailable(w, "the execution trace", "the program records no scheduler events");
  };

  // Each profile name gets its own route to the same handler, which tells them apart by path.
  http_->Handle("GET", "/debug/pprof/", http::Wrap(named));
  http_->Handle("GET", "/debug/pprof/goroutine", http::Wrap(named));
  http_->Handle("GET", "/debug/pprof/heap", http::Wrap(named));
  http_->Handle("GET", "/debug/pprof/mutex", http::Wrap(named));
  http_->Handle("GET", "/debug/pprof/threadcreate", http::Wrap(named));
  http_->Handle("GET", "/debug/pprof/cmdline", http::Wrap(cmdline));
  http_->Handle("GET", "/debug/pprof/profile", http::Wrap(profile));
  http_->Handle("GET", "/debug/pprof/symbol", http::Wrap(symbol));
  http_->Handle("GET", "/debug/pprof/trace", http::Wrap(trace));
}

}  // namespace morra::framework
