/*
 * Table-driven checks of FlagSet::Parse, plus a test of PrintUsage. Each case builds a fresh set
 * with two switches and one text flag and parses the case's arguments. It then compares the
 * resulting values and leftover arguments, or the first line written to the error stream. The
 * second test pins the exact usage text, including name ordering and which flags show a type.
 */
#include "framework/util/sys/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace morra::sys {
namespace {

// One parse scenario; args excludes the program name, as Parse expects.
struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  // For kOk the flags and the rest as "cli=0 version=1 log=x rest=a,b";
  // otherwise the first line written to the error stream (empty for help).
  std::string want;
};

TEST(FlagSetTest, CommandLines) {
  using O = FlagSet::Outcome;
  const std::vector<Case> cases = {
      {{}, O::kOk, "cli=0 version=0 log= rest="},
      {{"-version"}, O::kOk, "cli=0 version=1 log= rest="},
      {{"--version"}, O::kOk, "cli=0 version=1 log= rest="},
      {{"-version=false"}, O::kOk, "cli=0 version=0 log= rest="},
      {{"-version=true", "-cli=1"}, O::kOk, "cli=1 version=1 log= rest="},
      {{"-version=T", "--cli=False"}, O::kOk, "cli=0 version=1 log= rest="},
      {{"-log", "/tmp/x.log"}, O::kOk, "cli=0 version=0 log=/tmp/x.log rest="},
      {{"-log=/tmp/x.log"}, O::kOk, "cli=0 version=0 log=/tmp/x.log rest="},
      {{"--log=a=b"}, O::kOk, "cli=0 version=0 log=a=b rest="},
      {{"-log="}, O::kOk, "cli=0 version=0 log= rest="},
      {{"-log", "-version"}, O::kOk, "cli=0 version=0 log=-version rest="},
      {{"run", "-version"}, O::kOk, "cli=0 version=0 log= rest=run,-version"},
      {{"-cli", "-", "-version"}, O::kOk, "cli=1 version=0 log= rest=-,-version"},
      {{"-cli", "--", "-version"}, O::kOk, "cli=1 version=0 log= rest=-version"},
      {{"-cli", "stop", "-nope"}, O::kOk, "cli=1 version=0 log= rest=stop,-nope"},
      {{"-nope"}, O::kError, "flag provided but not defined: -nope"},
      {{"-version", "-x=1"}, O::kError, "flag provided but not defined: -x"},
      {{"-version=yes"}, O::kError, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-log"}, O::kError, "flag needs an argument: -log"},
      {{"---log=x"}, O::kError, "bad flag syntax: ---log=x"},
      {{"-=x"}, O::kError, "bad flag syntax: -=x"},
      {{"-h"}, O::kHelp, ""},
      {{"--help", "-nope"}, O::kHelp, ""},
      {{"-version", "-help"}, O::kHelp, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    // line joins the arguments with spaces only to label failure messages.
    for (const auto& a : c.args) line += a + " ";
    // A new set per case keeps values from one case from leaking into the next; the registered
    // names are the ones the want strings read.
    FlagSet set("morra");
    bool* cli = set.Bool("cli", false, "start the interactive mode");
    std::string* log = set.String("log", "", "set log output file");
    bool* version = set.Bool("version", false, "show version");
    std::ostringstream err;
    auto outcome = set.Parse(c.args, err);
    EXPECT_EQ(outcome, c.outcome) << line;
    std::string text = err.str();
    // On success nothing may be written to err, and Args() is joined with commas, so rest= is
    // empty when every argument was a flag.
    if (outcome == O::kOk) {
      std::string rest;
      for (const auto& a : set.Args()) rest += (rest.empty() ? "" : ",") + a;
      std::string got = std::string("cli=") + (*cli ? "1" : "0") +
                        " version=" + (*version ? "1" : "0") + " log=" + *log + " rest=" + rest;
      EXPECT_EQ(got, c.want) << line;
      EXPECT_EQ(text, "") << line;
      continue;
    }
    // Error and help output both include the usage, so the first line tells them apart: the
    // complaint for kError, the header for kHelp.
    std::string first = text.substr(0, text.find('\n'));
    if (outcome == O::kError) {
      EXPECT_EQ(first, c.want) << line;
    } else {
      EXPECT_EQ(first, "Usage of morra:") << line;
    }
    // The log flag's help text shows the flag list was printed, not just the header.
    EXPECT_NE(text.find("Usage of morra:"), std::string::npos) << line;
    EXPECT_NE(text.find("set log output file"), std::string::npos) << line;
  }
}

TEST(FlagSetTest, UsageListsEveryFlagWithItsHelp) {
  FlagSet set("prog");
  set.Bool("version", false, "show version");
  set.String("log", "", "set log output file");
  set.Bool("cli", false, "start the interactive mode");
  std::ostringstream out;
  set.PrintUsage(out);
  // Registration order is version, log, cli, yet the output is sorted by name; only log, a text
  // flag, shows "string", and its empty default adds no "(default" part.
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -cli\n    \tstart the interactive mode\n"
            "  -log string\n    \tset log output file\n"
            "  -version\n    \tshow version\n");
}

}  // namespace
}  // namespace morra::sys
