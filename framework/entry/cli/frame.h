// The command channel's frame: a 19-byte little-endian header followed by
// the data and the error text. Every message between the shell client and
// the command server travels as one or more frames.
//
//   offset 0  "CLI"        offset 7  Timestamp (8)   offset 19      Data (D)
//   offset 3  Type (1)     offset 15 D (2)           offset 19 + D  Error (E)
//   offset 4  Flag (1)     offset 17 E (2)
//   offset 5  Seq (2)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/entry/conn.h"
#include "framework/util/errors/errors.h"
#include "framework/util/value/value.h"

namespace morra::cli {

inline constexpr uint8_t TypeCompleter = 1;
inline constexpr uint8_t TypeCommand = 2;
inline constexpr uint8_t TypeHandshake = 3;

inline constexpr uint8_t FlagMore = 0;
inline constexpr uint8_t FlagEnd = 1;

inline constexpr size_t kHeaderSize = 19;
// Largest data or error text one frame carries (16-bit lengths).
inline constexpr size_t kMaxPayload = 65535;

struct Frame {
  std::array<char, 3> Feature{'C', 'L', 'I'};
  uint8_t Type = 0;
  uint8_t Flag = 0;
  uint16_t Seq = 0;
  std::string Data;
  std::string Error;
  int64_t Timestamp = 0;  // seconds since 1970 UTC; 0 in error replies
};

// A frame with the current time in whole seconds and no error text.
Frame newFrame(uint8_t type, uint8_t flag, uint16_t seq, std::string_view data);

// Writes one frame with a single Write of the whole encoded frame, so a
// failure never leaves the stream in the middle of a frame, with one
// exception kept for compatibility with the shell: data longer than 65535
// bytes writes "CLI" and then fails with "multiple Read calls return no data
// or error". An error text longer than 65535 bytes is cut at a character
// boundary. Not safe for two writers on one connection at once.
errors::Error writeFrame(entry::Conn& w, const Frame& frame);

// Appends the wire form of the frame to out; data must be at most 65535
// bytes (the error text is cut as in writeFrame).
void encodeFrame(std::string& out, const Frame& frame);

// Buffered reading of frames from one connection. Only one task may read.
class FrameReader {
 public:
  explicit FrameReader(entry::Conn& conn) : conn_(conn) {}

  // Reads one frame. A first three bytes other than "CLI" fail with
  // "unexpected EOF" once those three bytes are consumed; the stream's own
  // failure (end of stream, closed, time-out) is returned as it is.
  errors::Result<Frame> Read();

 private:
  // Makes at least n bytes available after pos_; fails with the stream's failure.
  errors::Error fill(size_t n);
  void take(void* out, size_t n);

  entry::Conn& conn_;
  std::string buf_;
  size_t pos_ = 0;
};

inline errors::Result<Frame> readFrame(FrameReader& reader) { return reader.Read(); }

// The handshake reply's record.
struct Info {
  int64_t ID = 0;
  std::string OS;
  std::string Name;
  std::string Version;
  value::Time ServerTime;
  std::string RemoteAddr;
};

// The record as a value: JSON members "id", "os", "name", "version",
// "server_time" and "remote_addr" in that order.
value::Value ToValue(const Info& info);
// Decodes the JSON written for ToValue(info).
errors::Result<Info> parseInfo(std::string_view json);
// Reads an RFC 3339 date-time ("2025-03-19T14:05:09.5+08:00", "...Z").
errors::Result<value::Time> parseRfc3339(std::string_view text);

}  // namespace morra::cli
