/*
 * Encodes and decodes the command channel's frames and the handshake record they carry. newFrame
 * stamps a frame, encodeFrame lays it out in little-endian fields, and writeFrame sends the whole
 * encoding with one Write. FrameReader keeps a buffer over one connection and reads more only when
 * a field needs bytes it lacks. parseInfo decodes the handshake JSON into an Info with
 * parseRfc3339 for the server time, and ToValue builds the record the other way.
 */
#include "framework/entry/cli/frame.h"

#include <chrono>
#include <cstring>

#include "framework/util/value/json.h"

namespace morra::cli {

namespace {

constexpr char kFeature[3] = {'C', 'L', 'I'};

void putLe(std::string& out, uint64_t v, int bytes) {
  // Lowest byte first: 0x1234 over 2 bytes appends 0x34, then 0x12.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t getLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  // Walks from the last byte down so the first byte ends lowest: {0x34, 0x12} gives 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The longest prefix of text of at most max bytes that does not end inside
// a UTF-8 sequence.
std::string_view cutAtCharBoundary(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

Frame newFrame(uint8_t type, uint8_t flag, uint16_t seq, std::string_view data) {
  Frame f;
  f.Type = type;
  f.Flag = flag;
  f.Seq = seq;
  f.Data.assign(data);
  f.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return f;
}

void encodeFrame(std::string& out, const Frame& frame) {
  // The feature bytes come from kFeature, not frame.Feature, so any frame goes out as "CLI".
  std::string_view error = cutAtCharBoundary(frame.Error, kMaxPayload);
  out.append(kFeature, 3);
  out.push_back(static_cast<char>(frame.Type));
  out.push_back(static_cast<char>(frame.Flag));
  putLe(out, frame.Seq, 2);
  putLe(out, static_cast<uint64_t>(frame.Timestamp), 8);
  // Lengths are 16-bit, so data must already be at most kMaxPayload here.
  putLe(out, frame.Data.size(), 2);
  putLe(out, error.size(), 2);
  out.append(frame.Data);
  out.append(error);
}

errors::Error writeFrame(entry::Conn& w, const Frame& frame) {
  // Only the three feature bytes are written before the error, as the header describes.
  if (frame.Data.size() > kMaxPayload) {
    auto n = w.Write(kFeature, 3);
    if (!n.ok()) return n.error();
    return errors::Error("multiple Read calls return no data or error");
  }
  std::string buf;
  buf.reserve(kHeaderSize + frame.Data.size() + frame.Error.size());
  encodeFrame(buf, frame);
  auto n = w.Write(buf.data(), buf.size());
  if (!n.ok()) return n.error();
  // A Write that took part of the buffer is reported, since the peer would see a frame cut short.
  if (*n < buf.size()) return errors::Error("short write");
  return errors::Error();
}

errors::Error FrameReader::fill(size_t n) {
  if (buf_.size() - pos_ >= n) return errors::Error();
  // Dropping consumed bytes first keeps the buffer from growing with every frame.
  if (pos_ > 0) {  // keep only the unread bytes
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  constexpr size_t kChunk = 16384;
  while (buf_.size() < n) {
    size_t have = buf_.size();
    // Reads at least 16384 bytes at a time so several small frames can arrive in one Read; the
    // size is then cut back to what came.
    buf_.resize(have + std::max(kChunk, n - have));
    auto got = conn_.Read(buf_.data() + have, buf_.size() - have);
    // On failure, bytes already received stay in the buffer.
    buf_.resize(have + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
  }
  return errors::Error();
}

void FrameReader::take(void* out, size_t n) {
  std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
}

errors::Result<Frame> FrameReader::Read() {
  Frame f;
  if (auto err = fill(3)) return err;
  take(f.Feature.data(), 3);
  // The three bytes are consumed before the compare, so a bad prefix still advances the stream by
  // three.
  if (std::memcmp(f.Feature.data(), kFeature, 3) != 0) {
    return errors::Error("unexpected EOF", errors::Kind::kEof);
  }
  // h holds the 16 bytes after "CLI", so wire offset = index + 3: Seq h[2] is offset 5, the
  // lengths h[12] and h[14] are 15 and 17.
  if (auto err = fill(kHeaderSize - 3)) return err;
  unsigned char h[kHeaderSize - 3];
  take(h, sizeof h);
  f.Type = h[0];
  f.Flag = h[1];
  f.Seq = static_cast<uint16_t>(getLe(h + 2, 2));
  // Read unsigned, then cast: eight 0xFF bytes become -1.
  f.Timestamp = static_cast<int64_t>(getLe(h + 4, 8));
  size_t data_len = getLe(h + 12, 2);
  size_t error_len = getLe(h + 14, 2);
  if (data_len > 0) {
    if (auto err = fill(data_len)) return err;
    f.Data.assign(buf_.data() + pos_, data_len);
    pos_ += data_len;
  }
  if (error_len > 0) {
    if (auto err = fill(error_len)) return err;
    f.Error.assign(buf_.data() + pos_, error_len);
    pos_ += error_len;
  }
  return f;
}

value::Value ToValue(const Info& info) {
  return value::RecordBuilder()
      .Add("ID", "id", static_cast<long long>(info.ID))
      .Add("OS", "os", info.OS)
      .Add("Name", "name", info.Name)
      .Add("Version", "version", info.Version)
      .Add("ServerTime", "server_time", info.ServerTime)
      .Add("RemoteAddr", "remote_addr", info.RemoteAddr)
      .Build();
}

namespace {

bool readDigits(std::string_view s, size_t pos, size_t n, int* out) {
  // The range is checked before any index, so a short string fails; *out is unchanged on failure.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

errors::Result<value::Time> parseRfc3339(std::string_view s) {
  const errors::Error bad("cannot parse \"" + std::string(s) + "\" as RFC 3339 time");
  int year, month, day, hour, minute, second;
  // readDigits at 0 fails below 4 bytes and the size check then guards every fixed index up to 18.
  if (!readDigits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, &month) ||
      s[7] != '-' || !readDigits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !readDigits(s, 11, 2, &hour) || s[13] != ':' || !readDigits(s, 14, 2, &minute) ||
      s[16] != ':' || !readDigits(s, 17, 2, &second)) {
    return bad;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad;
    // Pads to nanoseconds: ".25" gives 25, then 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!readDigits(s, pos + 1, 2, &oh) || !readDigits(s, pos + 4, 2, &om)) return bad;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad;
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() rejects month 13 and missing days; second 60 passes and carries into the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad;
  auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  value::Time t;
  // Subtracting the offset gives UTC: 14:05:09+08:00 becomes 06:05:09.
  t.instant = time_point_cast<system_clock::duration>(local - seconds(offset));
  t.utc_offset_seconds = offset;
  // Only a "Z" suffix names the zone; "+00:00" keeps offset 0 with no name.
  if (offset == 0 && s[pos] != '+' && s[pos] != '-') t.zone_name = "UTC";
  return t;
}

errors::Result<Info> parseInfo(std::string_view json) {
  auto parsed = value::ParseJson(json);
  if (!parsed.ok()) return parsed.error();
  if (parsed->category() != value::Category::kMap) {
    return errors::Error("handshake reply is not a JSON object");
  }
  Info info;
  for (const auto& [key, v] : parsed->AsMap()) {
    if (key.category() != value::Category::kText) continue;
    const std::string& k = key.AsText();
    if (k == "id") {
      if (v.category() == value::Category::kInt)
        info.ID = v.AsInt();
      else if (v.category() == value::Category::kUint)
        info.ID = static_cast<int64_t>(v.AsUint());
      else
        return errors::Error("handshake reply: \"id\" is not an integer");
      continue;
    }
    // Non-text values and unknown keys are skipped, leaving defaults; only a bad id or server_time
    // fails.
    if (v.category() != value::Category::kText) continue;
    if (k == "os")
      info.OS = v.AsText();
    else if (k == "name")
      info.Name = v.AsText();
    else if (k == "version")
      info.Version = v.AsText();
    else if (k == "remote_addr")
      info.RemoteAddr = v.AsText();
    else if (k == "server_time") {
      auto t = parseRfc3339(v.AsText());
      if (!t.ok()) return t.error();
      info.ServerTime = *t;
    }
  }
  return info;
}

}  // namespace morra::cli
