// Command-line flags: switches and text flags with one or two leading
// dashes. A text flag takes its value after "=" in the same argument or as
// the next argument; a switch stands alone or takes "=true"/"=false" (or the
// other truth spellings "1", "t", "T", "TRUE", "True", "0", "f", "F",
// "FALSE", "False"). Parsing stops at the first argument that is not a flag
// ("-" alone is not a flag; "--" ends the flags and is consumed).
#pragma once

#include <deque>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace morra::sys {

class FlagSet {
 public:
  enum class Outcome {
    kOk,     // all flags read; Args() holds what follows them
    kHelp,   // -h or -help (not defined as flags): the usage was printed
    kError,  // the complaint and the usage were printed
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag and returns where its value lives (owned by the set,
  // valid as long as the set). Registration happens before Parse, from one
  // thread; a name registered twice is a programming error and aborts.
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);

  // Parses args (without the program name). Messages go to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  void SetProgram(std::string program) { program_ = std::move(program); }
  // "Usage of <program>:" and each flag with its help text, in name order.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool = false;
    bool bool_value = false;
    std::string text_value;
    std::string def_text;
  };
  Flag* find(std::string_view name);
  Flag& add(std::string name, std::string usage);
  // Reads one flag at args[*i]; false when no flag starts there.
  bool parseOne(const std::vector<std::string>& args, size_t* i, std::string* complaint,
                bool* help);

  std::string program_;
  std::deque<Flag> flags_;  // a deque keeps the value addresses stable
  std::vector<std::string> rest_;
};

// The process's command line: flags register here at load time, the
// program's entry parses it once.
FlagSet& CommandLine();

}  // namespace morra::sys
