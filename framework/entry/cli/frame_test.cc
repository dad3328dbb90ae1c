/*
 * Tests the frame codec and the handshake record. wireCases pairs frames with their exact bytes,
 * checked both written and read back. Other tests cover the data length limit, cutting of long
 * error text, write and read failures, back-to-back frames, newFrame's timestamp and RFC 3339
 * parsing. MemoryConn records what is written and can hand out input a few bytes at a time.
 */
#include "framework/entry/cli/frame.h"

#include <gtest/gtest.h>

#include "framework/entry/cli/test_support.h"
#include "framework/util/value/json.h"

namespace morra::cli {
namespace {

using testing::MemoryConn;

// Builds a byte string from integers so values like 0xFF and 0 fit in one list.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Takes the timestamp as an argument, unlike newFrame, so the expected wire bytes stay fixed.
Frame frameOf(uint8_t type, uint8_t flag, uint16_t seq, int64_t ts, std::string data,
              std::string error) {
  Frame f;
  f.Type = type;
  f.Flag = flag;
  f.Seq = seq;
  f.Timestamp = ts;
  f.Data = std::move(data);
  f.Error = std::move(error);
  return f;
}

struct WireCase {
  const char* name;
  Frame frame;
  std::string wire;
};

std::vector<WireCase> wireCases() {
  // "empty" is "CLI", type 2, flag 1, seq as 1,0, eight zero timestamp bytes and two zero lengths:
  // 19 bytes. Seq 0x1234 goes out as 0x34,0x12, timestamp 0x0102030405060708 as 8 down to 1, and
  // -1 as eight 0xFF bytes.
  return {
      {"empty", frameOf(TypeCommand, FlagEnd, 1, 0, "", ""),
       bytes({'C', 'L', 'I', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"seq and timestamp little-endian",
       frameOf(TypeHandshake, FlagMore, 0x1234, 0x0102030405060708, "ab", ""),
       bytes({'C', 'L', 'I', 3, 0, 0x34, 0x12, 8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0, 'a', 'b'})},
      {"error text after data", frameOf(TypeCommand, FlagEnd, 7, 0, "x", "bad"),
       bytes({'C', 'L', 'I', 2, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0, 'x', 'b', 'a', 'd'})},
      {"unknown type and flag", frameOf(9, 7, 0xFFFF, -1, "", ""),
       bytes({'C', 'L', 'I', 9, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,
              0, 0})},
  };
}

TEST(FrameTest, WritesAndReadsTheLayoutByteForByte) {
  for (const auto& c : wireCases()) {
    SCOPED_TRACE(c.name);
    MemoryConn out;
    ASSERT_FALSE(writeFrame(out, c.frame));
    EXPECT_EQ(out.written, c.wire);
    // One Write per frame is part of writeFrame's contract.
    EXPECT_EQ(out.write_calls, 1);

    MemoryConn in(c.wire, 5);  // the stream hands out five bytes at a time
    FrameReader reader(in);
    auto f = readFrame(reader);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(std::string(f->Feature.data(), 3), "CLI");
    EXPECT_EQ(f->Type, c.frame.Type);
    EXPECT_EQ(f->Flag, c.frame.Flag);
    EXPECT_EQ(f->Seq, c.frame.Seq);
    EXPECT_EQ(f->Timestamp, c.frame.Timestamp);
    EXPECT_EQ(f->Data, c.frame.Data);
    EXPECT_EQ(f->Error, c.frame.Error);
  }
}

TEST(FrameTest, FeatureBytesAreAlwaysCli) {
  Frame f = frameOf(TypeCommand, FlagEnd, 1, 0, "", "");
  f.Feature = {'X', 'Y', 'Z'};
  MemoryConn out;
  ASSERT_FALSE(writeFrame(out, f));
  EXPECT_EQ(out.written.substr(0, 3), "CLI");
}

TEST(FrameTest, DataLengthLimit) {
  MemoryConn out;
  // 65535 is the largest data the 16-bit length holds, written as 0xFF,0xFF at offset 15.
  Frame max = frameOf(TypeCommand, FlagEnd, 1, 0, std::string(65535, 'a'), "");
  ASSERT_FALSE(writeFrame(out, max));
  EXPECT_EQ(out.written.size(), kHeaderSize + 65535);
  EXPECT_EQ(out.written.substr(15, 2), bytes({0xFF, 0xFF}));
  MemoryConn in(out.written);
  FrameReader reader(in);
  auto back = readFrame(reader);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Data, max.Data);

  MemoryConn over;
  // One byte more writes only "CLI" and returns the error.
  auto err = writeFrame(over, frameOf(TypeCommand, FlagEnd, 1, 0, std::string(65536, 'a'), ""));
  EXPECT_EQ(err.message(), "multiple Read calls return no data or error");
  EXPECT_EQ(over.written, "CLI");
}

TEST(FrameTest, DataLength300) {
  MemoryConn out;
  ASSERT_FALSE(writeFrame(out, frameOf(TypeCommand, FlagEnd, 1, 0, std::string(300, 'z'), "")));
  // 300 is 0x012C, so the data length reads 0x2C,0x01, then the error length is 0,0.
  EXPECT_EQ(out.written.substr(15, 4), bytes({0x2C, 0x01, 0, 0}));
}

TEST(FrameTest, LongErrorTextIsCutAtACharacterBoundary) {
  // 3-byte characters: 65535 is a multiple of 3, so add one ASCII byte in
  // front to make the 65535th byte fall inside a character.
  std::string text = "x";
  while (text.size() < 70000) text += "\xE4\xB8\xAD";  // U+4E2D
  MemoryConn out;
  // The write succeeds; only the error text is shortened.
  ASSERT_FALSE(writeFrame(out, frameOf(TypeCommand, FlagEnd, 1, 0, "", text)));
  MemoryConn in(out.written);
  FrameReader reader(in);
  auto f = readFrame(reader);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Error.size(), 65533u);  // 1 + 3 * 21844
  EXPECT_EQ(f->Error, text.substr(0, 65533));
}

TEST(FrameTest, WriteFailures) {
  MemoryConn broken;
  broken.fail_writes = true;
  // The connection's failure message comes back unchanged.
  EXPECT_EQ(writeFrame(broken, newFrame(TypeCommand, FlagEnd, 1, "hi")).message(), "broken pipe");
  MemoryConn short_conn;
  short_conn.short_writes = true;
  // short_writes makes Write accept less than asked, which writeFrame reports itself.
  EXPECT_EQ(writeFrame(short_conn, newFrame(TypeCommand, FlagEnd, 1, "hi")).message(),
            "short write");
}

TEST(FrameTest, ReadFailures) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
    size_t consumed;
  };
  std::vector<Case> cases = {
      {"bad first byte", "XLI" + std::string(16, '\0'), "unexpected EOF", 3},
      {"bad last byte", "CLX" + std::string(16, '\0'), "unexpected EOF", 3},
      {"empty stream", "", "EOF", 0},
      {"header cut short", "CLI" + std::string(10, '\0'), "EOF", 13},
      {"data cut short", "CLI" + bytes({2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}) + "ab",
       "EOF", 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConn in(c.input, 3);
    FrameReader reader(in);
    auto f = readFrame(reader);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.message);
    EXPECT_EQ(in.consumed(), c.consumed);
  }
}

TEST(FrameTest, ConsecutiveFramesShareTheStream) {
  MemoryConn out;
  ASSERT_FALSE(writeFrame(out, frameOf(TypeCommand, FlagMore, 3, 0, "one", "")));
  ASSERT_FALSE(writeFrame(out, frameOf(TypeCommand, FlagEnd, 3, 0, "", "")));
  ASSERT_FALSE(writeFrame(out, frameOf(TypeCompleter, FlagEnd, 4, 0, "[]", "")));
  // Seven-byte reads make frames straddle Read calls; the loop ends at the first failure, the end
  // of the stream.
  MemoryConn in(out.written, 7);
  FrameReader reader(in);
  std::vector<std::string> seen;
  for (auto f = readFrame(reader); f.ok(); f = readFrame(reader)) {
    seen.push_back(std::to_string(f->Type) + "/" + std::to_string(f->Seq) + "/" + f->Data);
  }
  // The empty end frame shows as "2/3/", so frames without data still arrive.
  EXPECT_EQ(seen, (std::vector<std::string>{"2/3/one", "2/3/", "1/4/[]"}));
}

TEST(FrameTest, NewFrameStampsTheCurrentSecond) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Frame f = newFrame(TypeCommand, FlagEnd, 5, "d");
  EXPECT_GE(f.Timestamp, before);
  // The second may tick between the clock read and newFrame, so one second of slack is allowed.
  EXPECT_LE(f.Timestamp, before + 1);
  EXPECT_TRUE(f.Error.empty());
}

TEST(InfoTest, IndentedJsonAndBack) {
  Info info;
  info.ID = 7;
  info.OS = "linux";
  info.Name = "morra";
  info.Version = "1.2";
  // 1742364309 s plus 250 ms at +08:00 is the expected "2025-03-19T14:05:09.25+08:00".
  info.ServerTime.instant = std::chrono::system_clock::time_point(std::chrono::seconds(1742364309) +
                                                                  std::chrono::milliseconds(250));
  info.ServerTime.utc_offset_seconds = 8 * 3600;
  info.RemoteAddr = "[::1]:5000";
  auto json = value::ToJson(ToValue(info), value::JsonStyle{.indent = true});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\n\t\"id\": 7,\n\t\"os\": \"linux\",\n\t\"name\": \"morra\",\n\t\"version\": "
            "\"1.2\",\n\t\"server_time\": \"2025-03-19T14:05:09.25+08:00\",\n\t\"remote_addr\": "
            "\"[::1]:5000\"\n}");
  auto back = parseInfo(*json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ID, 7);
  EXPECT_EQ(back->Name, "morra");
  EXPECT_EQ(back->Version, "1.2");
  EXPECT_EQ(back->RemoteAddr, "[::1]:5000");
  EXPECT_EQ(back->ServerTime.instant, info.ServerTime.instant);
  EXPECT_EQ(back->ServerTime.utc_offset_seconds, 8 * 3600);
}

TEST(InfoTest, Rfc3339Forms) {
  // Both forms name one instant: 22:05:09 at -08:00 on the 18th is 06:05:09 UTC on the 19th.
  auto z = parseRfc3339("2025-03-19T06:05:09Z");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->utc_offset_seconds, 0);
  EXPECT_EQ(z->zone_name, "UTC");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(z->instant), 1742364309);
  auto west = parseRfc3339("2025-03-18T22:05:09.123456789-08:00");
  ASSERT_TRUE(west.ok());
  EXPECT_EQ(west->utc_offset_seconds, -8 * 3600);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(west->instant), 1742364309);
  for (const char* bad : {"", "2025-03-19", "2025-03-19T06:05:09", "2025-13-19T06:05:09Z",
                          "2025-03-19T06:05:09.Z", "2025-03-19T06:05:09+0800"}) {
    EXPECT_FALSE(parseRfc3339(bad).ok()) << bad;
  }
  // A JSON array is not an object, and an id given as a string is not an integer.
  EXPECT_FALSE(parseInfo("[1]").ok());
  EXPECT_FALSE(parseInfo("{\"id\": \"x\"}").ok());
}

}  // namespace
}  // namespace morra::cli
