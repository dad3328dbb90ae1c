/*
 * Tests the env readers against real process variables, which ScopedEnv sets for each test and
 * restores afterwards. Each test checks one rule: trimming with an untrimmed default, the first
 * non-empty name in Getter, strict decimal parsing in Integer, Set leaving non-empty raw values
 * alone, and the spellings Truth accepts.
 */
#include "framework/util/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace morra::env {
namespace {

// Sets variables for one test and restores the environment afterwards.
class ScopedEnv {
 public:
  // Records the previous value, or its absence, before changing the variable, so the variable can
  // be put back at destruction.
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    // Restores in reverse order. When a name was saved twice, its earliest saved state is applied
    // last and wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EnvTest, GetTrimsAndFallsBackUntrimmed) {
  ScopedEnv env;
  env.Set("MORRA_T_A", "  value \t");
  env.Set("MORRA_T_B", "   ");
  env.Set("MORRA_T_C", std::nullopt);
  EXPECT_EQ(Get("MORRA_T_A", "d"), "value");
  // The default comes back with its spaces, because Get does not trim it.
  EXPECT_EQ(Get("MORRA_T_B", " d "), " d ");
  EXPECT_EQ(Get("MORRA_T_C", "d"), "d");
  EXPECT_EQ(Raw("MORRA_T_A"), "  value \t");
  EXPECT_EQ(Raw("MORRA_T_C"), "");
}

TEST(EnvTest, GetterTakesTheFirstNonEmptyName) {
  ScopedEnv env;
  env.Set("MORRA_T_A", "   ");
  env.Set("MORRA_T_B", " 10.0.0.7 ");
  env.Set("MORRA_T_C", "later");
  EXPECT_EQ(Getter("def", {"MORRA_T_A", "MORRA_T_B", "MORRA_T_C"}), "10.0.0.7");
  EXPECT_EQ(Getter("def", {"MORRA_T_A"}), "def");
}

TEST(EnvTest, IntegerReadsOnlyPlainDecimalsFromTheFirstSetName) {
  struct Case {
    std::optional<std::string> first, second;
    int64_t want;
  } cases[] = {
      {"abc", "900", 18080},  // the first non-empty name decides
      {" 900 ", std::nullopt, 900},
      {"0x50", std::nullopt, 18080},
      {"9_00", std::nullopt, 18080},
      {"+42", std::nullopt, 42},
      {"-7", std::nullopt, -7},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", std::nullopt, 18080},
      {"+", std::nullopt, 18080},
      {std::nullopt, "900", 900},
      {"", " ", 18080},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnv for each case restores both names before the next case begins.
    ScopedEnv env;
    env.Set("MORRA_T_P1", c.first);
    env.Set("MORRA_T_P2", c.second);
    EXPECT_EQ(Integer(18080, {"MORRA_T_P1", "MORRA_T_P2"}), c.want)
        << (c.first ? *c.first : "<unset>");
  }
}

TEST(EnvTest, SetOnlyFillsUnsetOrEmptyVariables) {
  ScopedEnv env;
  env.Set("MORRA_T_A", std::nullopt);
  env.Set("MORRA_T_B", "");
  env.Set("MORRA_T_C", "  ");
  env.Set("MORRA_T_D", "kept");
  for (const char* name : {"MORRA_T_A", "MORRA_T_B", "MORRA_T_C", "MORRA_T_D"}) Set(name, "new");
  EXPECT_EQ(Raw("MORRA_T_A"), "new");
  EXPECT_EQ(Raw("MORRA_T_B"), "new");
  EXPECT_EQ(Raw("MORRA_T_C"), "  ");  // white space is a value for Set
  EXPECT_EQ(Raw("MORRA_T_D"), "kept");
}

TEST(EnvTest, TruthValues) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True", " true "}) {
    EXPECT_TRUE(Truth(on)) << on;
  }
  // Matching is exact after trimming, so "tRUE", "yes" and "on" are all off.
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRUE", ""}) {
    EXPECT_FALSE(Truth(off)) << off;
  }
}

}  // namespace
}  // namespace morra::env
