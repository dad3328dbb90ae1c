/*
 * Tests how NewOptions reads the environment and applies setters, how ShortName caches its result,
 * and that Init yields one application for concurrent callers. Each environment case clears every
 * variable the options read, sets its own, and compares a one-line summary of the result with the
 * expected text. In that text @host and @internal are replaced at run time with the real host name
 * and internal address. The environment is cleared again after each test so later tests see the
 * defaults.
 */
#include "framework/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "framework/instance.h"
#include "framework/util/ip/ip.h"
#include "framework/util/sys/sys.h"

namespace morra::framework {
namespace {

const char* const kNames[] = {"QIR_NAME",  "QIR_VERSION", "QIR_ADDRESS", "ZEQ_ADDRESS", "QIR_PORT",
                              "HTTP_PORT", "ZEQ_PORT",    "QIR_DEBUG",   "ZEQ_DEBUG"};

// Unsets every variable NewOptions reads, so values left by an earlier case cannot leak into the
// next.
void clearEnvironment() {
  for (const char* n : kNames) unsetenv(n);
}

struct EnvCase {
  std::vector<std::pair<const char*, const char*>> env;
  // "name|version|address|port|debug"; "@host" and "@internal" stand for
  // the host's name and the internal address.
  std::string want;
};

std::string describe(const Options& o) {
  return o.Name + "|" + o.Version + "|" + o.Address + "|" + std::to_string(o.Port) + "|" +
         (o.EnableDebug ? "on" : "off");
}

std::string expand(std::string text) {
  for (auto [token, real] : {std::pair<std::string, std::string>{"@host", sys::HostName()},
                             {"@internal", ip::Internal()}}) {
    // Searches from the start again after each replacement, so every occurrence of the token is
    // replaced.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token)) {
      text.replace(at, token.size(), real);
    }
  }
  return text;
}

TEST(OptionsTest, EnvironmentPrecedence) {
  // Blank values are skipped while an unusable first value ends the search. In the fourth case
  // "abc" in QIR_PORT keeps 18080 even though HTTP_PORT holds "900"; in the eighth case the blank
  // QIR_PORT is skipped and "+81" is taken.
  const std::vector<EnvCase> cases = {
      {{}, "@host|0.0.1|@internal|18080|off"},
      {{{"QIR_NAME", "  svc  "}, {"QIR_VERSION", "\t2.0 "}}, "svc|2.0|@internal|18080|off"},
      {{{"QIR_NAME", "   "}}, "@host|0.0.1|@internal|18080|off"},
      {{{"QIR_PORT", "abc"}, {"HTTP_PORT", "900"}}, "@host|0.0.1|@internal|18080|off"},
      {{{"QIR_PORT", "  900  "}}, "@host|0.0.1|@internal|900|off"},
      {{{"QIR_PORT", "0x50"}}, "@host|0.0.1|@internal|18080|off"},
      {{{"QIR_PORT", "9_00"}}, "@host|0.0.1|@internal|18080|off"},
      {{{"QIR_PORT", " "}, {"HTTP_PORT", "+81"}, {"ZEQ_PORT", "82"}},
       "@host|0.0.1|@internal|81|off"},
      {{{"ZEQ_PORT", "-7"}}, "@host|0.0.1|@internal|-7|off"},
      {{{"QIR_PORT", "9223372036854775808"}}, "@host|0.0.1|@internal|18080|off"},
      {{{"QIR_DEBUG", ""}, {"ZEQ_DEBUG", "1"}}, "@host|0.0.1|@internal|18080|on"},
      {{{"QIR_DEBUG", "yes"}, {"ZEQ_DEBUG", "1"}}, "@host|0.0.1|@internal|18080|off"},
      {{{"QIR_DEBUG", "TRUE"}}, "@host|0.0.1|@internal|18080|on"},
      {{{"QIR_DEBUG", "tRUE"}}, "@host|0.0.1|@internal|18080|off"},
      {{{"QIR_DEBUG", " t "}}, "@host|0.0.1|@internal|18080|on"},
      {{{"QIR_ADDRESS", "   "}, {"ZEQ_ADDRESS", "10.0.0.7"}}, "@host|0.0.1|10.0.0.7|18080|off"},
      {{{"QIR_ADDRESS", "::1"}, {"ZEQ_ADDRESS", "10.0.0.7"}}, "@host|0.0.1|::1|18080|off"},
  };
  for (const auto& c : cases) {
    clearEnvironment();
    std::string setting;
    for (auto [name, text] : c.env) {
      setenv(name, text, 1);
      setting += std::string(name) + "='" + text + "' ";
    }
    // The failure message lists the variables the case set.
    EXPECT_EQ(describe(NewOptions()), expand(c.want)) << setting;
  }
  clearEnvironment();
}

TEST(OptionsTest, DefaultsAndSettersInOrder) {
  clearEnvironment();
  setenv("QIR_NAME", "from-env", 1);
  setenv("QIR_VERSION", "9.9.9", 1);
  // Setters run after the environment and in order: WithName replaces "from-env" and "9.9.9", then
  // "-a" and "-b" are appended, giving "0.0.2-a-b".
  Options o =
      NewOptions({WithName("git.example.org/telephony/morra", "0.0.2"),
                  [](Options& x) { x.Version += "-a"; }, [](Options& x) { x.Version += "-b"; }});
  EXPECT_EQ(o.Name, "git.example.org/telephony/morra");
  EXPECT_EQ(o.Version, "0.0.2-a-b");
  EXPECT_EQ(o.Signals, (std::vector<int>{SIGTERM, SIGINT, SIGQUIT, SIGKILL}));
  ASSERT_TRUE(o.Metadata);
  EXPECT_TRUE(o.Metadata->empty());
  EXPECT_FALSE(o.Context.Done());
  EXPECT_FALSE(o.server);
  EXPECT_FALSE(o.DisableHttp || o.EnableDirectHttp || o.DisableCommand || o.EnableDirectCommand ||
               o.DisableStateApi);
  clearEnvironment();
}

TEST(OptionsTest, ShortNameIsCachedOnFirstUse) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{{"git.example.org/telephony/morra", "morra"},
                                         {"morra", "morra"},
                                         {"a/b/", ""},
                                         {"/x", "x"},
                                         {"", ""}}) {
    Options o;
    o.Name = c.name;
    EXPECT_EQ(o.ShortName(), c.want) << c.name;
    o.Name = "changed/later";
    // A filled cache stays; an empty one is computed again.
    EXPECT_EQ(o.ShortName(), c.want.empty() ? "later" : c.want) << c.name;
  }
}

TEST(OptionsTest, InitCreatesOneApplicationForAllCallers) {
  std::vector<std::shared_ptr<Application>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four threads call Init at once; whichever runs first decides the name, so the test only
    // checks the "first/" prefix.
    threads.emplace_back(
        [&got, i] { got[i] = Init({WithName("first/" + std::to_string(i), "1")}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& app : got) EXPECT_EQ(app, got[0]);
  // The later call's setters are ignored and the same object comes back.
  auto later = Init({WithName("other/name", "2")});
  EXPECT_EQ(later, got[0]);
  EXPECT_EQ(later->options().Name.rfind("first/", 0), 0u);
}

}  // namespace
}  // namespace morra::framework
