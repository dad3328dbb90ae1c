/*
 * Parses command-line flags into values registered beforehand. Bool and String append a Flag to a
 * deque through add, which aborts on a duplicate name, and return a pointer to the stored value.
 * Parse calls parseOne once per flag argument. parseOne advances the shared index and writes
 * values through those pointers, and when it stops it leaves a complaint, a help request or the
 * index of the first leftover argument. PrintUsage lists the flags sorted by name, and CommandLine
 * holds one set for the whole process.
 */
#include "framework/util/sys/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace morra::sys {

namespace {

// The truth spellings a switch accepts after "=".
bool parseSwitch(std::string_view text, bool* out) {
  // A matching spelling sets the value, and the assignment's true result doubles as the success
  // return; text in neither list, such as "yes", leaves *out untouched and returns false.
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == on) return *out = true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == off) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

// Scans in registration order and returns a pointer into the deque, which stays valid as later
// flags are appended.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Flag& FlagSet::add(std::string name, std::string usage) {
  if (find(name) != nullptr) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  return f;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage));
  f.is_bool = true;
  f.bool_value = def;
  f.def_text = def ? "true" : "false";
  return &f.bool_value;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage));
  f.text_value = def;
  f.def_text = std::move(def);
  return &f.text_value;
}

bool FlagSet::parseOne(const std::vector<std::string>& args, size_t* i, std::string* complaint,
                       bool* help) {
  const std::string& arg = args[*i];
  // A lone "-" or any argument without a leading dash ends the flags without consuming it, so it
  // becomes the first entry of Args().
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      ++*i;
      return false;
    }
  }
  std::string_view body = std::string_view(arg).substr(dashes);
  // Rejects a third dash ("---log=x") and an empty name ("-=x").
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    *complaint = "bad flag syntax: " + arg;
    return false;
  }
  std::string_view name = body;
  std::string_view value;
  bool has_value = false;
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    name = body.substr(0, eq);
    value = body.substr(eq + 1);
    has_value = true;
  }
  Flag* f = find(name);
  if (f == nullptr) {
    // h and help count only when no flag of that name is registered; *i is not advanced, and Parse
    // checks help before any complaint.
    if (name == "h" || name == "help") {
      *help = true;
      return false;
    }
    *complaint = "flag provided but not defined: -" + std::string(name);
    return false;
  }
  ++*i;
  if (f->is_bool) {
    if (!has_value) {
      f->bool_value = true;
    } else if (!parseSwitch(value, &f->bool_value)) {
      *complaint =
          "invalid boolean value \"" + std::string(value) + "\" for -" + f->name + ": parse error";
      return false;
    }
    return true;
  }
  // A text flag without "=" takes the next argument whatever it looks like, so "-log -version"
  // stores "-version" as the log value.
  if (!has_value) {
    if (*i >= args.size()) {
      *complaint = "flag needs an argument: -" + f->name;
      return false;
    }
    value = args[*i];
    ++*i;
  }
  f->text_value = std::string(value);
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  std::string complaint;
  bool help = false;
  while (i < args.size() && parseOne(args, &i, &complaint, &help)) {
  }
  if (help) {
    PrintUsage(err);
    return Outcome::kHelp;
  }
  if (!complaint.empty()) {
    err << complaint << "\n";
    PrintUsage(err);
    return Outcome::kError;
  }
  // i can equal args.size() when the last argument was consumed; min keeps the iterator in range.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  out << "Usage of " << program_ << ":\n";
  for (const Flag* f : sorted) {
    out << "  -" << f->name;
    if (!f->is_bool) out << " string";
    out << "\n    \t" << f->usage;
    if (!f->is_bool && !f->def_text.empty()) out << " (default \"" << f->def_text << "\")";
    out << "\n";
  }
}

// The function-local static is built on first call, so flags registered from static initializers
// in any translation unit find a constructed set whatever the initialization order.
FlagSet& CommandLine() {
  static FlagSet* set = new FlagSet("morra");  // lives until the process ends
  return *set;
}

}  // namespace morra::sys
