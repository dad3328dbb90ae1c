/*
 * Tests the file logger against real files in a fresh temporary directory per test: line layout,
 * the threshold, size accounting and when rotation happens, how backups shift and are dropped,
 * edge values of MaxLogFiles and MaxSize, recovery from a failed rotation, open and close errors,
 * Reload, and whole lines under concurrent writers. StripStamps removes each line's timestamp so
 * expected text can be exact.
 */
#include "framework/pkg/log/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morra::log {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's and creates a directory unique to this run, which TearDown removes
    // with everything in it.
    char tmpl[] = "/tmp/morra-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The lines of text with their leading "YYYY-MM-DD hh:mm:ss " removed;
  // a line without that stamp comes back as "no stamp: " + the line.
  static std::string StripStamps(const std::string& text) {
    // Each 'd' must be a digit and every other character must match exactly, giving the 20-byte
    // "YYYY-MM-DD hh:mm:ss " shape.
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd ";
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      bool stamped = line.size() >= kShape.size();
      for (size_t i = 0; stamped && i < kShape.size(); ++i) {
        stamped = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
      }
      out += stamped ? line.substr(kShape.size()) : "no stamp: " + line;
      out += '\n';
    }
    return out;
  }
  bool Exists(const std::string& suffix) const { return fs::exists(path_ + suffix); }

  std::string dir_;
  std::string path_;
};

TEST_F(FileTest, LineLayout) {
  auto file = NewFileLogger(path_);
  EXPECT_EQ(file->MaxSize, 0);
  EXPECT_EQ(file->MaxLogFiles, 0);
  EXPECT_EQ(file->Level.load(), 0);
  ASSERT_TRUE(file->Open().ok());
  file->Prefix("ignored");
  file->Format = "ignored";
  file->Warnf("disk %s at %d%%", "full", 99);
  file->Printf("p");
  file->Output(9, "outside");
  file->Info("a", 2);
  ASSERT_TRUE(file->Close().ok());

  std::string got = Read(path_);
  // Level 9 has no name of its own and gets the TRACE tag; "%%" in the format yields one percent
  // sign.
  EXPECT_EQ(StripStamps(got), "[WARN] disk full at 99%\n[TRACE] p\n[TRACE] outside\n[INFO] a 2\n");
  EXPECT_EQ(got.back(), '\n');

  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // created 0600 (less under a strict umask)
}

TEST_F(FileTest, ThresholdLeavesTheFileAlone) {
  auto file = NewFileLogger(path_);
  file->Level = kWarn;
  file->MaxSize = 10;
  file->MaxLogFiles = 1;
  ASSERT_TRUE(file->Open().ok());
  file->Infof("a long message that would pass the rotation size");
  file->Debug("and another");
  EXPECT_EQ(Read(path_), "");
  EXPECT_FALSE(Exists(".1"));
  // Nothing was counted: eight bytes stay below the threshold of ten.
  auto r = file->Write("12345678");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.count, 8u);
  EXPECT_FALSE(Exists(".1"));
}

TEST_F(FileTest, RotatesAfterTheLineThatReachesMaxSize) {
  Put(path_, std::string(89, 'o') + "\n");  // 90 bytes before Open
  auto file = NewFileLogger(path_);
  file->MaxSize = 100;
  file->MaxLogFiles = 2;
  ASSERT_TRUE(file->Open().ok());

  EXPECT_EQ(file->Write("1234\n").count, 5u);  // 95: below the threshold
  EXPECT_FALSE(Exists(".1"));
  auto r = file->Write("12345");  // 100: written to the old file, then rotated
  EXPECT_TRUE(r.error.ok());
  // Both writes land in the backup, because rotation happens only after the bytes that bring the
  // count to 100; the new file starts empty.
  EXPECT_EQ(Read(path_ + ".1"), std::string(89, 'o') + "\n1234\n12345");
  EXPECT_EQ(Read(path_), "");

  file->Infof("next");
  EXPECT_EQ(StripStamps(Read(path_)), "[INFO] next\n");
  // Only one rotation has happened, so no second backup exists yet.
  EXPECT_FALSE(Exists(".2"));
}

TEST_F(FileTest, RotationMovesEachBackupUpByOne) {
  Put(path_, "current");
  Put(path_ + ".1", "one");
  Put(path_ + ".3", "three");
  auto file = NewFileLogger(path_);
  // MaxSize 1 makes every non-empty write rotate. The first rotation removes ".3", finds no ".2",
  // moves ".1" to ".2" and moves the current file to ".1".
  file->MaxSize = 1;
  file->MaxLogFiles = 3;
  ASSERT_TRUE(file->Open().ok());
  ASSERT_TRUE(file->Write("!").error.ok());

  EXPECT_EQ(Read(path_), "");
  EXPECT_EQ(Read(path_ + ".1"), "current!");
  EXPECT_EQ(Read(path_ + ".2"), "one");
  EXPECT_FALSE(Exists(".3"));
  EXPECT_FALSE(Exists(".4"));

  // A second rotation shifts again and drops the oldest.
  ASSERT_TRUE(file->Write("?").error.ok());
  // The second rotation finds no ".3", moves ".2" to ".3" and ".1" to ".2", and the current file,
  // holding "?", becomes ".1".
  EXPECT_EQ(Read(path_ + ".1"), "?");
  EXPECT_EQ(Read(path_ + ".2"), "current!");
  EXPECT_EQ(Read(path_ + ".3"), "one");
  EXPECT_FALSE(Exists(".4"));
}

TEST_F(FileTest, NoBackupsDeletesTheCurrentFile) {
  Put(path_, "old");
  auto file = NewFileLogger(path_);
  file->MaxSize = 5;
  file->MaxLogFiles = 0;
  ASSERT_TRUE(file->Open().ok());
  // "old" is 3 bytes, so "ab" brings the count to 5. With no backups the rotation removes the
  // current file and opens an empty one with the count at zero, so "xy" stays.
  ASSERT_TRUE(file->Write("ab").error.ok());
  EXPECT_EQ(Read(path_), "");
  EXPECT_FALSE(Exists(".1"));
  file->Write("xy");
  EXPECT_EQ(Read(path_), "xy");
}

TEST_F(FileTest, NegativeBackupsKeepAppending) {
  Put(path_, "old");
  auto file = NewFileLogger(path_);
  file->MaxSize = 5;
  file->MaxLogFiles = -1;
  ASSERT_TRUE(file->Open().ok());
  ASSERT_TRUE(file->Write("ab").error.ok());  // 5: "rotates" onto the same file
  ASSERT_TRUE(file->Write("cd").error.ok());  // the count restarted at 0
  // Neither write created a backup; every byte stayed in the one file.
  EXPECT_EQ(Read(path_), "oldabcd");
  EXPECT_FALSE(Exists(".1"));
  EXPECT_FALSE(Exists(".0"));
}

TEST_F(FileTest, ZeroMaxSizeNeverRotates) {
  auto file = NewFileLogger(path_);
  file->MaxLogFiles = 2;
  ASSERT_TRUE(file->Open().ok());
  std::string chunk(4096, 'z');
  // 64 writes of 4096 bytes would pass any small limit, but MaxSize 0 turns rotation off.
  for (int i = 0; i < 64; ++i) file->Write(chunk);
  EXPECT_EQ(fs::file_size(path_), 64u * 4096u);
  EXPECT_FALSE(Exists(".1"));
}

TEST_F(FileTest, FailedRotationKeepsLogging) {
  Put(path_, "");
  // The oldest backup cannot be removed: a directory with something in it.
  fs::create_directories(path_ + ".1/blocker");
  auto file = NewFileLogger(path_);
  file->MaxSize = 3;
  file->MaxLogFiles = 1;
  ASSERT_TRUE(file->Open().ok());
  auto r = file->Write("abc");
  EXPECT_EQ(r.count, 3u);
  // All 3 bytes were written before the rotation failed, so the count is complete while the error
  // comes from the rotation.
  EXPECT_FALSE(r.error.ok());
  // The line is kept and the next one still reaches the current file; the
  // rotation is tried again with it.
  fs::remove_all(path_ + ".1");
  EXPECT_TRUE(file->Write("d").error.ok());
  // The count was not reset after the failed rotation: 3 + 1 = 4 reaches MaxSize 3 again, and this
  // time the current file holding "abcd" moves to ".1".
  EXPECT_EQ(Read(path_ + ".1"), "abcd");
  EXPECT_EQ(Read(path_), "");
}

TEST_F(FileTest, OpenAndCloseFailures) {
  auto missing = NewFileLogger(dir_ + "/no/such/dir/app.log");
  EXPECT_FALSE(missing->Open().ok());
  missing->Infof("lost");  // no file: dropped quietly
  EXPECT_FALSE(missing->Write("x").error.ok());
  // Open failed before closed_ was ever set, so this Close returns no error.
  EXPECT_TRUE(missing->Close().ok());  // nothing was open

  auto file = NewFileLogger(path_);
  ASSERT_TRUE(file->Open().ok());
  EXPECT_TRUE(file->Close().ok());
  // The second Close finds the file already closed and reports kClosed.
  EXPECT_TRUE(file->Close().Is(errors::Kind::kClosed));
  EXPECT_FALSE(file->Write("x").error.ok());
  file->Infof("lost after close");
  EXPECT_EQ(Read(path_), "");
  // Open again appends.
  ASSERT_TRUE(file->Open().ok());
  file->Write("again");
  EXPECT_EQ(Read(path_), "again");
}

TEST_F(FileTest, ReloadFollowsAMovedFile) {
  auto file = NewFileLogger(path_);
  ASSERT_TRUE(file->Open().ok());
  file->Write("before");
  // The open descriptor follows the renamed file, so "before" stays in ".moved"; Reload opens a
  // new file at the old path, which receives "after".
  fs::rename(path_, path_ + ".moved");
  ASSERT_TRUE(file->Reload().ok());
  file->Write("after");
  EXPECT_EQ(Read(path_ + ".moved"), "before");
  EXPECT_EQ(Read(path_), "after");
}

TEST_F(FileTest, ConcurrentLinesStayWholeAcrossRotations) {
  auto file = NewFileLogger(path_);
  file->MaxSize = 4096;
  // 1000 backups exceed the rotations this test causes, so no file is removed and every line can
  // be counted.
  file->MaxLogFiles = 1000;
  ASSERT_TRUE(file->Open().ok());
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        file->Infof("thread %d line %d %s", t, i, std::string(20, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(file->Close().ok());

  // Every line whole, each thread's lines complete and in order.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  // Reading from the oldest backup down to the current file follows write order, so each thread's
  // line numbers must appear in sequence.
  for (int i = 1000; i >= 0; --i) {
    std::string name = i == 0 ? path_ : path_ + "." + std::to_string(i);
    if (!fs::exists(name)) continue;
    std::istringstream in(StripStamps(Read(name)));
    for (std::string l; std::getline(in, l); ++count) {
      int t = -1;
      int n = -1;
      // sscanf must match both numbers; a torn or merged line fails here or in the exact
      // comparison below.
      ASSERT_EQ(std::sscanf(l.c_str(), "[INFO] thread %d line %d", &t, &n), 2) << l;
      ASSERT_TRUE(t >= 0 && t < kThreads) << l;
      EXPECT_EQ(n, next[t]++) << l;
      EXPECT_EQ(l, "[INFO] thread " + std::to_string(t) + " line " + std::to_string(n) + " " +
                       std::string(20, 'x'));
    }
  }
  EXPECT_EQ(count, kThreads * kLines);
  // 2000 lines of several dozen bytes each far exceed 4096 bytes, so at least one rotation took
  // place.
  EXPECT_TRUE(Exists(".1"));
}

}  // namespace
}  // namespace morra::log
