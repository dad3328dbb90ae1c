// The HTTP request and response types the router dispatches on and the HTTP
// server fills and writes. A request is parsed completely (head and body)
// before dispatch; a reply is buffered in the ResponseWriter and written by
// the server once the handler returns, so its length is always known.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morra::router {

// Header fields in arrival order. Names compare case-insensitively and are
// stored in canonical form ("content-type" → "Content-Type"). Clear keeps the
// storage of earlier entries so that a header reused for the next request on
// a connection does not allocate again. Not safe for concurrent mutation.
class Header {
 public:
  struct Entry {
    std::string key;
    std::string value;
  };

  // The canonical form of a field name: the first letter and every letter
  // after a "-" upper case, the rest lower case. Names with bytes outside
  // letters, digits and "-" are kept as given.
  static std::string CanonicalKey(std::string_view key);

  // The first value of key, or "" when absent.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Every value of key, in order.
  std::vector<std::string_view> Values(std::string_view key) const;
  // Replaces every value of key by one value.
  void Set(std::string_view key, std::string_view value);
  // Adds a value after the existing ones.
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  void Clear() { size_ = 0; }

  size_t size() const { return size_; }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + size_; }

 private:
  std::vector<Entry> entries_;
  size_t size_ = 0;  // entries_[size_..] are spare storage
};

// One parsed request.
struct Request {
  std::string method;     // "GET"
  std::string target;     // the request-target as sent ("/a%20b?x=1")
  std::string path;       // the decoded URL path ("/a b")
  std::string raw_query;  // the query without "?" ("x=1"), still encoded
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header header;
  std::string body;
  std::string host;         // the Host header, or the authority of an absolute target
  std::string remote_addr;  // the peer's "host:port"

  // The URL as text: the escaped path followed by "?" and the query when
  // there is one ("/a%20b?x=1").
  std::string URL() const;
  // The same with another path in place of the request's.
  std::string URLWithPath(std::string_view path) const;
  void Clear();
};

// A buffered reply. The status is fixed by the first WriteHeader (or the
// first Write, which implies 200); later calls keep it. Header changes are
// allowed until the server writes the reply.
class ResponseWriter {
 public:
  Header& header() { return header_; }
  const Header& header() const { return header_; }
  void WriteHeader(int code);
  void Write(std::string_view data);
  // Appending access to the body, for writers that build text in place.
  std::string& body() {
    WriteHeader(200);
    return body_;
  }
  const std::string& body_text() const { return body_; }
  // Exchanges the body with other without touching the status (the server
  // takes the body out to write it and gives the storage back).
  void SwapBody(std::string& other) { body_.swap(other); }
  // The status that the reply carries: the written one, else 200.
  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  void Clear();

 private:
  Header header_;
  std::string body_;
  int status_ = 0;
};

// A plain HTTP handler ("an object with ServeHTTP").
using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status code ("Moved Permanently"); "" when unknown.
std::string_view StatusText(int code);

// Percent-escapes a path for use in a URL (letters, digits and
// "-_.~$&+,/:;=@" stay as they are).
std::string EscapePath(std::string_view path);
// Decodes %XX escapes; false when an escape is malformed.
bool UnescapePath(std::string_view in, std::string& out);

// Replies with a redirect to url: a "Location" header, for GET and HEAD
// "Content-Type: text/html; charset=utf-8", and for GET a short HTML body
// naming the status.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
// Replies with a plain-text error: the text followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int code);
// The plain "404 page not found" reply.
void NotFound(ResponseWriter& w, Request& r);

}  // namespace morra::router
