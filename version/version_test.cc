/*
 * Checks the release number, that GitVersion is seven lowercase hex digits, that BuildDate is
 * non-empty, and the exact Info line.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace morra::version {
namespace {

TEST(VersionTest, InfoLine) {
  EXPECT_STREQ(Version, "0.0.2");
  EXPECT_TRUE(std::regex_match(GitVersion, std::regex("[0-9a-f]{7}"))) << GitVersion;
  EXPECT_NE(std::string(BuildDate), "");
  EXPECT_EQ(Info(), std::string("version: 0.0.2.") + GitVersion + " (built at " + BuildDate + ")");
}

}  // namespace
}  // namespace morra::version
