/*
 * Implements the header list, the request and buffered-response helpers, path escaping, and the
 * canned redirect and error replies used by the router. Header keeps entries_ with a live count
 * size_, so Clear, Del and Add recycle the strings of spare entries instead of freeing them.
 * Redirect and Error build replies only through ResponseWriter's header, WriteHeader and Write, so
 * the first status set wins and the body stays buffered.
 */
#include "framework/entry/http/router/message.h"

#include "framework/entry/http/router/path.h"

namespace morra::router {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Byte-wise comparison that folds only ASCII letters; non-ASCII bytes must match exactly, and
// texts of differing lengths never match.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool isTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Writes the canonical form of key into out, reusing out's storage.
void canonicalInto(std::string_view key, std::string& out) {
  // The key is copied first so that a name with a byte outside letters, digits and "-" comes back
  // unchanged; "x_id" stays "x_id".
  out.assign(key);
  for (char c : key) {
    if (!isTokenByte(c)) return;
  }
  // upper is true at the start and after each "-", so "content-TYPE" becomes "Content-Type" and
  // "a--b" becomes "A--B".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
}

// Bytes that EscapePath leaves as they are; every other byte, including "%", "?", "#" and space,
// is written as %XX.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes the five HTML-special characters so the location can sit inside a double-quoted href
// attribute.
void appendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

// Escapes bytes outside ASCII as %XX, for the Location header.
std::string hexEscapeNonAscii(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Each byte of a multi-byte UTF-8 character is escaped separately, so "é" (C3 A9) becomes
    // "%C3%A9"; ASCII, including control bytes, passes through.
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string Header::CanonicalKey(std::string_view key) {
  std::string out;
  canonicalInto(key, out);
  return out;
}

std::string_view Header::Get(std::string_view key) const {
  for (size_t i = 0; i < size_; i++) {
    // Linear scan in arrival order, so the first matching entry wins; key needs no canonical form
    // because the comparison folds case.
    if (equalFoldAscii(entries_[i].key, key)) return entries_[i].value;
  }
  return {};
}

bool Header::Has(std::string_view key) const {
  for (size_t i = 0; i < size_; i++) {
    if (equalFoldAscii(entries_[i].key, key)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < size_; i++) {
    if (equalFoldAscii(entries_[i].key, key)) out.push_back(entries_[i].value);
  }
  return out;
}

void Header::Set(std::string_view key, std::string_view value) {
  // Deleting first means the new value goes after all other fields rather than into the old
  // position.
  Del(key);
  Add(key, value);
}

void Header::Add(std::string_view key, std::string_view value) {
  // The vector grows only when no spare entry is left; otherwise a spare entry's strings are
  // overwritten and keep their capacity.
  if (size_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[size_++];
  canonicalInto(key, e.key);
  e.value.assign(value);
}

void Header::Del(std::string_view key) {
  size_t kept = 0;
  for (size_t i = 0; i < size_; i++) {
    if (equalFoldAscii(entries_[i].key, key)) continue;
    // Compaction that keeps the survivors in order; swapping rather than moving sends the deleted
    // entries past size_ with their storage intact.
    if (kept != i) std::swap(entries_[kept], entries_[i]);
    kept++;
  }
  size_ = kept;
}

std::string Request::URL() const { return URLWithPath(path); }

std::string Request::URLWithPath(std::string_view p) const {
  // Escaping the path also turns any "?" in it into %3F, so only the appended query can begin the
  // query part.
  std::string out = EscapePath(p);
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

void Request::Clear() {
  method.clear();
  target.clear();
  path.clear();
  raw_query.clear();
  version = 11;
  header.Clear();
  body.clear();
  host.clear();
  remote_addr.clear();
}

void ResponseWriter::WriteHeader(int code) {
  // Only the first status sticks; 0 means none has been written yet.
  if (status_ == 0) status_ = code;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::Clear() {
  header_.Clear();
  body_.clear();
  status_ = 0;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // Bytes are escaped with upper-case hex digits: a space becomes "%20" and "%" becomes "%25".
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A "%" needs two more bytes, so "%4" or a trailing "%" fails; out then holds the bytes
    // decoded so far.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Decoded bytes are not checked, so "%2F" yields "/" and "%00" yields a NUL byte in out.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string location(url);
  // Only URLs starting with "/" are cleaned; absolute URLs and relative ones pass through as
  // given.
  if (!location.empty() && location[0] == '/') {
    // Keep the query apart and clean the path, keeping a trailing slash.
    std::string query;
    // The query is split off at the first "?" so CleanPath does not treat it as path text;
    // "/a//b/?x=1" becomes "/a/b/?x=1".
    if (auto q = location.find('?'); q != std::string::npos) {
      query = location.substr(q);
      location.resize(q);
    }
    location = CleanPath(location) + query;
  }
  w.header().Set("Location", hexEscapeNonAscii(location));
  // A Content-Type already set by the caller is kept.
  if (!w.header().Has("Content-Type") && (r.method == "GET" || r.method == "HEAD")) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  // This must come before Write, which would otherwise fix the status at 200.
  w.WriteHeader(code);
  if (r.method == "GET") {
    std::string body = "<a href=\"";
    appendHtmlEscaped(body, location);
    body += "\">";
    body += StatusText(code);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  // Drops a Content-Length left by the handler. The text is appended to any body already buffered,
  // and a status that was already written is kept.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

}  // namespace morra::router
