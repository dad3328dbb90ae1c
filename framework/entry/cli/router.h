// The command tree: maps the words of a typed command line to a registered
// command, binds trailing words to named parameters, completes partial lines
// and produces usage lines and the help listing.
//
// A Router has no lock of its own: the server guards its tree (registrations
// take the write side, lookups the read side).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/util/errors/errors.h"

namespace morra::cli {

class Context;

// A command handler. Its returned failure is not sent anywhere; a handler
// answers through its Context.
using HandleFunc = std::function<errors::Error(Context&)>;

struct Command {
  std::string Path;   // as registered, "/-/run/state"
  HandleFunc Handle;  // empty when the node has no command
  std::string Description;
};

// One row of the help listing.
struct commander {
  std::string Name;
  std::string Path;  // the node's path joined with single spaces
  std::string Description;
};

// The lookup failure, "not found".
const errors::Error& ErrNotFound();

class Router;

struct LookupResult {
  const Router* node = nullptr;  // set when err is none
  std::vector<std::string> args;
  errors::Error err;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a command at the node the path leads to, creating nodes as
  // needed. Throws std::logic_error("a handle is already registered for path
  // /...") when it descends into a node that already has a command; nodes
  // created before that stay.
  void Handle(std::string_view path, const Command& command);

  // Follows the words from this node without backtracking; the words after
  // the matched node are the arguments.
  LookupResult Lookup(const std::vector<std::string>& words) const;

  // Completion texts (children's paths joined with spaces); never fails.
  std::vector<std::string> Completer(const std::vector<std::string>& words) const;

  // "Usage: user {id}"; empty at the root.
  std::string Usage() const;

  // The help listing of this subtree.
  std::string String() const;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& path() const { return path_; }
  const std::vector<std::string>& params() const { return params_; }
  const Command& command() const { return command_; }
  bool hasCommand() const { return static_cast<bool>(command_.Handle); }

 private:
  std::string fullText() const;
  void collect(std::vector<commander>& rows) const;

  std::string name_;
  std::vector<std::string> path_;
  std::vector<std::unique_ptr<Router>> children_;
  Command command_;
  std::vector<std::string> params_;
};

std::unique_ptr<Router> newRouter();

}  // namespace morra::cli
