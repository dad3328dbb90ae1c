// The command channel's request context: one per connection, reused for
// every request on it and pooled across connections. Only the connection's
// own task uses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/entry/conn.h"
#include "framework/util/errors/errors.h"
#include "framework/util/value/value.h"

namespace morra::cli {

// A reply value that produces its own bytes instead of being rendered.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual errors::Result<std::string> Marshal() const = 0;
};

// Largest piece of a reply in one frame (0x7FFE).
inline constexpr size_t kReplyPiece = 32766;

class Context {
 public:
  // Sends the value as the reply to the current command: an absent value as
  // "OK", anything else rendered as terminal text. Returns the rendering or
  // write failure.
  errors::Error Success(const value::Value& v = value::Value());
  errors::Error Success(const Encoder& e);
  // Sends the error reply "ERROR(code): message".
  errors::Error Error(int code, std::string_view message);
  // The value bound to the named parameter; empty when there is none.
  std::string Param(std::string_view name) const;
  // The index-th argument word (bound ones included); empty past the end.
  std::string Argument(size_t index) const;
  // Decodes the first argument as JSON into *target; fails without an
  // argument or on invalid JSON.
  errors::Error Bind(value::Value* target) const;
  // Closes the connection.
  errors::Error Close();

  int64_t Id = 0;

 private:
  friend class Server;

  // Writes one reply: an error reply when code > 0, else the payload (absent
  // value: "OK"; encoder: its bytes; otherwise the rendering) cut into frames
  // of at most kReplyPiece bytes.
  errors::Error send(uint8_t type, int code, std::string_view message, const value::Value* v);
  errors::Error sendPayload(uint8_t type, std::string_view payload);
  void reset();

  uint16_t seq = 0;
  entry::ConnPtr wc;
  std::map<std::string, std::string, std::less<>> params;
  std::vector<std::string> args;
};

}  // namespace morra::cli
