// Static content: the document root's file system and the content server
// used by it and by SendFile.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "framework/entry/http/router/path.h"
#include "framework/entry/http/server.h"

namespace morra::http {
namespace {

// The content of a regular file and its modification time.
errors::Result<std::string> readRegularFile(const std::string& path,
                                            std::chrono::system_clock::time_point* modified) {
  // stat runs before opening, so directories and other non-regular files are refused with an error
  // rather than read.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errors::FromErrno("open " + path, errno);
  if (!S_ISREG(st.st_mode)) return errors::Error("open " + path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::FromErrno("open " + path, errno);
  std::ostringstream content;
  // Copies the whole file through the stream buffer; only bad() marks a read failure, because
  // reaching the end of the file is the normal way out.
  content << in.rdbuf();
  if (in.bad()) return errors::Error("read " + path + ": input/output error");
  // modified is filled only on success, at whole-second precision from st_mtime.
  if (modified != nullptr) *modified = std::chrono::system_clock::from_time_t(st.st_mtime);
  return std::move(content).str();
}

// Files under one directory; request paths are cleaned before joining, and the tests show
// "/x/../site.css" serving site.css and "/../../etc/passwd" answering 404.
class DirFileSystem : public FileSystem {
 public:
  explicit DirFileSystem(std::string root) : root_(std::move(root)) {}

  errors::Result<std::string> ReadFile(std::string_view path) override {
    // The cleaned path is appended directly to root_, which Dir leaves with no trailing slash.
    return readRegularFile(root_ + router::CleanPath(path), nullptr);
  }

 private:
  std::string root_;
};

// The extension is everything from the last dot, lowercased, then looked up in the table; an empty
// view means no dot or an unknown extension. Example: "Site.CSS" gives ".css" and so "text/css;
// charset=utf-8"; "a.tar.gz" gives ".gz".
std::string_view contentTypeByName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// Text when the first 512 bytes hold no control bytes other than white space.
std::string_view sniffContentType(std::string_view content) {
  // Content shorter than 512 bytes is checked whole; empty content counts as text.
  for (unsigned char c : content.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Formats the time in UTC, at whole seconds, in the fixed HTTP date form, e.g. "Sun, 06 Nov 1994
// 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool parseHttpDate(std::string_view text, std::time_t& out) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Only that exact format is accepted, and the whole string must be consumed; trailing text means
  // false.
  if (end == nullptr || *end != '\0') return false;
  // timegm reads the fields as UTC, matching httpDate.
  out = timegm(&tm);
  return true;
}

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix";
// false for anything else (several ranges included).
bool parseRange(std::string_view spec, size_t size, size_t& start, size_t& length,
                bool& satisfiable) {
  // Stays true unless one of the two unsatisfiable cases below is hit; a false return tells the
  // caller to ignore the header and send everything.
  satisfiable = true;
  if (spec.substr(0, 6) != "bytes=") return false;
  spec.remove_prefix(6);
  if (spec.find(',') != std::string_view::npos) return false;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  auto number = [](std::string_view s, size_t& v) {
    // At most 18 digits keeps the value below 10^18, so the multiply by 10 cannot overflow a
    // 64-bit size_t.
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  size_t first = 0, last = 0;
  // Suffix form: last holds a byte count from the end. With size 10, "bytes=-3" gives start 7,
  // length 3; "bytes=-20" clamps to start 0, length 10; "bytes=-0" is unsatisfiable.
  if (a.empty()) {
    if (!number(b, last)) return false;
    if (last == 0) {
      satisfiable = false;
      return true;
    }
    if (last > size) last = size;
    start = size - last;
    length = last;
    return true;
  }
  if (!number(a, first)) return false;
  // A start at or past the end is unsatisfiable; for empty content every "first-" range lands
  // here, so size - 1 below never underflows.
  if (first >= size) {
    satisfiable = false;
    return true;
  }
  if (b.empty()) {
    last = size - 1;
  } else {
    // An end before the start makes the header invalid (whole content is served); an end past the
    // content is clamped. With size 10, "bytes=5-99" gives start 5, length 5.
    if (!number(b, last) || last < first) return false;
    if (last >= size) last = size - 1;
  }
  start = first;
  length = last - first + 1;
  return true;
}

}  // namespace

std::shared_ptr<FileSystem> Dir(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return std::make_shared<DirFileSystem>(std::move(root));
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modified, std::string content) {
  router::Header& h = w.header();
  // A Content-Type set before the call is kept; otherwise the name decides, and the content is
  // sniffed only when the name gives nothing.
  if (!h.Has("Content-Type")) {
    std::string_view type = contentTypeByName(name);
    h.Set("Content-Type", type.empty() ? sniffContentType(content) : type);
  }
  h.Set("Last-Modified", httpDate(modified));

  std::time_t since;
  std::string_view ims = r.header.Get("If-Modified-Since");
  // Compared at whole seconds, as HTTP dates carry no fraction; equal times count as not modified,
  // so sending back the Last-Modified value yields 304.
  if (!ims.empty() && (r.method == "GET" || r.method == "HEAD") && parseHttpDate(ims, since) &&
      std::chrono::system_clock::to_time_t(modified) <= since) {
    // The 304 keeps Last-Modified but carries no body type.
    h.Del("Content-Type");
    w.WriteHeader(304);
    return;
  }

  h.Set("Accept-Ranges", "bytes");
  size_t start = 0, length = content.size();
  bool satisfiable = true;
  std::string_view range = r.header.Get("Range");
  // A Range header that does not parse is ignored and the full content goes out with 200.
  if (!range.empty() && parseRange(range, content.size(), start, length, satisfiable)) {
    if (!satisfiable) {
      h.Set("Content-Range", "bytes */" + std::to_string(content.size()));
      h.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      w.Write("invalid range: failed to overlap\n");
      return;
    }
    // Inclusive bounds: start 2, length 3 of 10 bytes gives "bytes 2-4/10".
    h.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                               std::to_string(start + length - 1) + "/" +
                               std::to_string(content.size()));
    w.WriteHeader(206);
    w.Write(std::string_view(content).substr(start, length));
    return;
  }
  w.WriteHeader(200);
  // When nothing has been written yet, the content is handed over with SwapBody; otherwise Write
  // appends it after the existing body.
  if (w.body_text().empty()) {
    w.SwapBody(content);
  } else {
    w.Write(content);
  }
}

errors::Error Context::SendFile(const std::string& path) {
  std::chrono::system_clock::time_point modified;
  // A read failure is returned before ServeContent runs, so nothing is written and the handler may
  // still answer another way; the test's failed SendFile followed by a successful one shows this.
  // Only the part after the last '/' picks the content type, so a dot in a directory name has no
  // effect.
  auto content = readRegularFile(path, &modified);
  if (!content.ok()) return content.error();
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  ServeContent(*res_, *req_, name, modified, std::move(*content));
  return errors::Error();
}

}  // namespace morra::http
