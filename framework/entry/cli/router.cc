/*
 * Builds a tree of Router nodes keyed by command words and walks it to register, find, complete
 * and list commands. Handle descends one path segment per level, creating children as needed, and
 * at the first segment starting with ':' stores the remaining pieces as parameter names on the
 * node it has reached. Lookup and Completer follow exact word matches from the starting node,
 * without backtracking. Usage, String and collect render each node's path_, which Handle copies
 * from the parent and extends when it creates a child.
 */
#include "framework/entry/cli/router.h"

#include <algorithm>
#include <stdexcept>

#include "framework/entry/cli/text.h"

namespace morra::cli {

namespace {

// An empty vector gives an empty string, and a single part is returned without a separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

const errors::Error& ErrNotFound() {
  // The error is allocated once and never deleted, so the returned reference stays valid for the
  // life of the program, and every caller compares against the same object.
  static const errors::Error* err = new errors::Error("not found");
  return *err;
}

std::unique_ptr<Router> newRouter() { return std::make_unique<Router>(); }

void Router::Handle(std::string_view path, const Command& command) {
  Router* node = this;
  for (;;) {
    // Only one slash is trimmed from each end per pass, so "/a/" and "a" both reach node a.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) {
      // Registering at the node reached overwrites any command already there without throwing, so
      // "/" registered twice succeeds.
      node->command_ = command;
      return;
    }
    // The remaining pieces all become parameter names, with or without a colon: "/a/:x/b" gives
    // node a the params x and b. Each registration appends to the existing params rather than
    // replacing them.
    if (path.front() == ':') {
      size_t start = 0;
      for (;;) {
        size_t slash = path.find('/', start);
        std::string_view piece = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty() && piece.front() == ':') piece.remove_prefix(1);
        node->params_.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      node->command_ = command;
      return;
    }
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    // rest keeps its leading slash; the next pass strips it.
    std::string_view rest =
        slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    Router* child = nullptr;
    for (auto& c : node->children_) {
      if (c->name_ == segment) {
        child = c.get();
        break;
      }
    }
    if (child == nullptr) {
      auto created = std::make_unique<Router>();
      created->name_ = std::string(segment);
      created->path_ = node->path_;
      created->path_.emplace_back(segment);
      child = created.get();
      node->children_.push_back(std::move(created));
    }
    // A conflict is raised only when the walk passes through a node that has a command.
    // Registering "/a/b" and then "/a" therefore succeeds. Children created earlier in this call
    // stay in the tree after the throw.
    if (child->hasCommand()) {
      throw std::logic_error("a handle is already registered for path /" + join(child->path_, "/"));
    }
    node = child;
    path = rest;
  }
}

// The walk descends while the next word names a child, and i counts the matched words. For
// example, {"-", "run", "state", "now"} stops at node "- run state" with args {"now"}. If the node
// reached has no command, the result is not found, even when an ancestor has one.
LookupResult Router::Lookup(const std::vector<std::string>& words) const {
  const Router* node = this;
  size_t i = 0;
  for (;;) {
    const Router* next = nullptr;
    if (i < words.size()) {
      for (const auto& c : node->children_) {
        if (c->name_ == words[i]) {
          next = c.get();
          break;
        }
      }
    }
    if (next == nullptr) break;
    node = next;
    ++i;
  }
  LookupResult result;
  if (!node->hasCommand()) {
    result.err = ErrNotFound();
    return result;
  }
  result.node = node;
  result.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return result;
}

std::string Router::fullText() const { return join(path_, " "); }

std::vector<std::string> Router::Completer(const std::vector<std::string>& words) const {
  const Router* node = this;
  size_t i = 0;
  std::vector<std::string> out;
  for (;;) {
    if (i == words.size()) {
      // When the words are used up, every child of the node reached is offered.
      for (const auto& c : node->children_) out.push_back(c->fullText());
      return out;
    }
    const std::string& word = words[i];
    const Router* exact = nullptr;
    for (const auto& c : node->children_) {
      if (c->name_ == word) {
        exact = c.get();
        break;
      }
    }
    if (exact == nullptr) {
      // If no child matches a word exactly, the children whose names start with that word are
      // returned, and any later words are ignored. For example, {"-", "r", "ignored"} gives {"-
      // run"}.
      for (const auto& c : node->children_) {
        if (c->name_.compare(0, word.size(), word) == 0) out.push_back(c->fullText());
      }
      return out;
    }
    node = exact;
    ++i;
  }
}

std::string Router::Usage() const {
  if (path_.empty()) return "";
  std::string out = "Usage: " + fullText();
  for (const auto& p : params_) out += " {" + p + "}";
  return out;
}

// The walk is depth-first in insertion order and stops at the first node with a command, so
// commands registered below that node get no row.
void Router::collect(std::vector<commander>& rows) const {
  if (hasCommand()) {
    rows.push_back(commander{name_, fullText(), command_.Description});
    return;
  }
  for (const auto& c : children_) c->collect(rows);
}

std::string Router::String() const {
  std::vector<commander> rows;
  collect(rows);
  size_t width = 0;
  // The column width is the widest path in display columns; each path is then handed to
  // appendPadded with that width plus four.
  for (const auto& r : rows) width = std::max(width, displayWidth(r.Path));
  std::string out;
  for (const auto& r : rows) {
    appendPadded(out, r.Path, width + 4);
    out.push_back(' ');
    out.append(r.Description);
    out.push_back('\n');
  }
  return out;
}

}  // namespace morra::cli
