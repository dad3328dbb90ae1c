/*
 * Checks CleanPath against a table of inputs and confirms that cleaning a result again leaves it
 * unchanged. It also checks where CleanPathView places its result: the input itself when nothing
 * changes, the 128-byte stack buffer for short changed paths, and the heap string for long ones.
 */
#include "framework/entry/http/router/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace morra::router {
namespace {

TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Already clean.
      {"/", "/"},
      {"/abc", "/abc"},
      {"/a/b/c", "/a/b/c"},
      {"/abc/", "/abc/"},
      {"/a/b/c/", "/a/b/c/"},
      // Missing root.
      {"", "/"},
      {"a/", "/a/"},
      {"abc", "/abc"},
      {"abc/def", "/abc/def"},
      {"a/b/c", "/a/b/c"},
      // Double slashes.
      {"//", "/"},
      {"/abc//", "/abc/"},
      {"/abc/def//", "/abc/def/"},
      {"/a/b/c//", "/a/b/c/"},
      {"/abc//def//ghi", "/abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc/"},
      {"/a//b", "/a/b"},
      // "." elements.
      {".", "/"},
      {"./", "/"},
      {"/abc/./def", "/abc/def"},
      {"/./abc/def", "/abc/def"},
      {"/abc/.", "/abc/"},
      {"/a/./b/", "/a/b/"},
      {"/a/.", "/a/"},
      // ".." elements.
      {"..", "/"},
      {"../", "/"},
      {"../../", "/"},
      {"../..", "/"},
      {"../../abc", "/abc"},
      {"/abc/def/ghi/../jkl", "/abc/def/jkl"},
      {"/abc/def/../ghi/../jkl", "/abc/jkl"},
      {"/abc/def/..", "/abc"},
      {"/abc/def/../..", "/"},
      {"/abc/def/../../..", "/"},
      {"/abc/def/../../..", "/"},
      {"/abc/def/../../../ghi/jkl/../../../mno", "/mno"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      // Combinations.
      {"abc/./../def", "/def"},
      {"abc//./../def", "/def"},
      {"abc/../../././../def", "/def"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(want), want) << want;
  }
}

TEST(CleanPathTest, LongPathsLeaveTheStackBuffer) {
  std::string element(100, 'x');
  // The input is 410 bytes and first changes at the "//", so the copy needs more than the 128-byte
  // stack array and uses the heap string.
  std::string in = "/" + element + "//" + element + "/./" + element + "/../" + element;
  std::string want = "/" + element + "/" + element + "/" + element;
  EXPECT_EQ(CleanPath(in), want);
  // A 201-byte path missing its root is copied from the start into n + 1 = 202 bytes, which again
  // exceeds the stack array.
  EXPECT_EQ(CleanPath(element + "/" + element), "/" + element + "/" + element);
}

TEST(CleanPathTest, UnchangedPathIsNotCopied) {
  char stack[128];
  std::string heap;
  std::string in = "/a/b/c/";
  std::string_view out = internal::CleanPathView(in, stack, heap);
  EXPECT_EQ(out, in);
  // Comparing data pointers shows that the view aliases the input rather than a copy.
  EXPECT_EQ(out.data(), in.data());
  // A path whose result is a prefix of it ("/abc/." → "/abc/") isn't copied either.
  std::string dot = "/abc/.";
  out = internal::CleanPathView(dot, stack, heap);
  EXPECT_EQ(out, "/abc/");
  // The final "." only drops bytes, so the result "/abc/" is a prefix of the input and needs no
  // buffer.
  EXPECT_EQ(out.data(), dot.data());
  // A changed short path is written to the stack buffer.
  std::string twice = "/a//b";
  out = internal::CleanPathView(twice, stack, heap);
  EXPECT_EQ(out, "/a/b");
  EXPECT_EQ(out.data(), stack);
  // A changed 5-byte path fits the stack array, so the heap string is never assigned.
  EXPECT_TRUE(heap.empty());
}

}  // namespace
}  // namespace morra::router
