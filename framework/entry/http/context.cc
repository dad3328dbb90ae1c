/*
 * Request-context helpers: reading path parameters, query and form values, cookies and the client
 * address, and writing JSON replies. Query and Form share findEncoded, which splits on '&',
 * decodes with unescapeQuery and stops at the first matching key. json builds the whole record
 * through AppendPayload in a thread-local buffer and writes it once, so an encoding failure leaves
 * the reply empty. reset rebinds a pooled Context to a new request and response before a handler
 * sees it, restoring status 200 and dropping the user.
 */
#include "framework/entry/http/context.h"

#include "framework/entry/http/server.h"
#include "framework/util/value/json.h"

namespace morra::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a URL-encoded query component ("+" is a space); a malformed
// escape is kept as it is.
std::string unescapeQuery(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // "+" becomes a space and "%XY" with two hex digits becomes one byte; anything else is copied.
  // Example: "a%20b+c" gives "a b c", while "%zz" and a trailing "%2" stay as written.
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 &&
               hexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of name in a URL-encoded list ("a=1&b=2").
bool findEncoded(std::string_view list, std::string_view name, std::string& value) {
  // The list is consumed one '&'-separated pair at a time; empty pairs from "&&" are skipped.
  while (!list.empty()) {
    size_t amp = list.find('&');
    std::string_view pair = list.substr(0, amp);
    list = amp == std::string_view::npos ? std::string_view() : list.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Keys are compared after decoding, so "q%31=x" matches "q1". A key with no '=' matches with
    // value "". For "q=a%20b&q=second", the first pair wins and gives "a b".
    if (unescapeQuery(key) != name) continue;
    value = eq == std::string_view::npos ? std::string() : unescapeQuery(pair.substr(eq + 1));
    return true;
  }
  return false;
}

// Appends text with every line break followed by one more tab, so that an
// indented value nests one level deeper.
void appendNested(std::string& out, std::string_view text) {
  // The data JSON starts at column zero, so one extra tab per line lines it up beneath the outer
  // "data" field.
  for (char c : text) {
    out += c;
    if (c == '\n') out += '\t';
  }
}

}  // namespace

std::string Userinfo::Get(std::string_view key) const {
  auto it = variables.find(key);
  // A missing key and a stored empty value both give "".
  return it == variables.end() ? std::string() : it->second;
}

void Userinfo::Set(std::string key, std::string value) {
  // An existing key is overwritten.
  variables[std::move(key)] = std::move(value);
}

errors::Error AppendPayload(std::string& out, int code, std::string_view reason,
                            const value::Value& data, bool indent) {
  // The data is encoded first, into a per-thread buffer reused across calls, so an encoding error
  // returns before anything is appended to out.
  thread_local std::string dataJson;
  dataJson.clear();
  if (!data.IsAbsent()) {
    if (auto err = value::AppendJson(dataJson, data, value::JsonStyle{indent, true})) return err;
  }
  // Indented output puts one field per line after a tab with ": "; compact output has no white
  // space.
  const char* sep = indent ? "\n\t" : "";
  const char* colon = indent ? ": " : ":";
  out += '{';
  out += sep;
  out += "\"code\"";
  out += colon;
  out += std::to_string(code);
  if (!reason.empty()) {
    out += ',';
    out += sep;
    out += "\"reason\"";
    out += colon;
    value::AppendJsonString(out, reason, true);
  }
  if (!data.IsAbsent()) {
    out += ',';
    out += sep;
    out += "\"data\"";
    out += colon;
    if (indent) {
      appendNested(out, dataJson);
    } else {
      out += dataJson;
    }
  }
  // The record always ends with "}\n", in either style.
  if (indent) out += '\n';
  out += "}\n";
  return errors::Error();
}

void Context::reset(router::ResponseWriter& res, router::Request& req) {
  statusCode_ = 200;
  user_ = nullptr;
  req_ = &req;
  res_ = &res;
}

errors::Error Context::json(int code, std::string_view reason, const value::Value& data) {
  res_->header().Set("Content-Type", "application/json");
  // The match is case-sensitive on the first four bytes: "curl/7.88.1" and "curl" indent, "Curl"
  // does not; a short or missing agent is compact.
  bool indent = req_->header.Get("User-Agent").substr(0, 4) == "curl";
  thread_local std::string reply;
  reply.clear();
  // On error nothing is written, and the handler receives the error; the NaN test shows the server
  // then answering 503 with an empty body.
  if (auto err = AppendPayload(reply, code, reason, data, indent)) return err;
  res_->Write(reply);
  return errors::Error();
}

errors::Error Context::Success(const value::Value& v) { return json(0, "", v); }

errors::Error Context::Error(int code, std::string_view reason) {
  return json(code, reason, value::Value());
}

void Context::Status(int code) {
  statusCode_ = code;
  res_->WriteHeader(code);
}

errors::Error Context::Bind(value::Value* target) {
  // An empty body gives an error of kind kEof, separate from a parse error; on either failure
  // target is left as it was.
  if (req_->body.empty()) return errors::Error("EOF", errors::Kind::kEof);
  auto parsed = value::ParseJson(req_->body);
  if (!parsed.ok()) return parsed.error();
  *target = std::move(*parsed);
  return errors::Error();
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

std::string Context::Query(std::string_view name) const {
  std::string value;
  findEncoded(req_->raw_query, name, value);
  return value;
}

std::string Context::Form(std::string_view name) const {
  std::string value;
  const std::string& m = req_->method;
  // The media type before any ';' is trimmed and compared exactly, case included. When the body
  // lacks the name, the query is searched next; the test's Form("q") gives "a b" this way.
  if ((m == "POST" || m == "PUT" || m == "PATCH") &&
      trim(
          req_->header.Get("Content-Type").substr(0, req_->header.Get("Content-Type").find(';'))) ==
          "application/x-www-form-urlencoded" &&
      findEncoded(req_->body, name, value)) {
    return value;
  }
  findEncoded(req_->raw_query, name, value);
  return value;
}

std::string Context::GetCookieValue(std::string_view name) const {
  // Each Cookie header line is split on ';'; parts without '=' are skipped, the first matching
  // name wins, and one pair of surrounding quotes is removed, so session="xyz" gives "xyz".
  for (std::string_view line : req_->header.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
      std::string_view v = trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

void Context::DeleteCookie(std::string_view name) {
  // Add rather than Set, so each deletion adds its own Set-Cookie header; the past Expires and
  // Max-Age=0 both mark the cookie expired.
  res_->header().Add("Set-Cookie", std::string(name) +
                                       "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                                       "Max-Age=0");
}

std::string Context::RealIp() const {
  std::string_view forwarded = req_->header.Get("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string_view first = trim(forwarded.substr(0, forwarded.find(',')));
    if (!first.empty()) return std::string(first);
  }
  std::string_view real = trim(req_->header.Get("X-Real-Ip"));
  if (!real.empty()) return std::string(real);
  std::string_view addr = req_->remote_addr;
  // A bracketed address such as "[::1]:80" gives "::1"; without a closing bracket everything after
  // '[' is returned.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return std::string(
        addr.substr(1, close == std::string_view::npos ? addr.size() - 1 : close - 1));
  }
  size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

}  // namespace morra::http
