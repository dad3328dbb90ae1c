#include "framework/entry/cli/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace morra::cli {
namespace {

using Words = std::vector<std::string>;

Command cmd(const std::string& path, const std::string& description = "") {
  return Command{path, [](Context&) { return errors::Error(); }, description};
}

// The tree of the help, run-state and health commands plus a command with
// parameters.
std::unique_ptr<Router> sampleTree() {
  auto root = newRouter();
  root->Handle("/help", cmd("/help", "Display help information"));
  root->Handle("/-/run/state", cmd("/-/run/state", "- run state"));
  root->Handle("/-/healthy", cmd("/-/healthy", "- healthy"));
  root->Handle("/user/:id/:name", cmd("/user/:id/:name", "user"));
  return root;
}

TEST(RouterTest, Lookup) {
  auto root = sampleTree();
  struct Case {
    Words words;
    std::string path;  // empty: not found
    Words args;
  };
  std::vector<Case> cases = {
      {{}, "", {}},
      {{"help"}, "help", {}},
      {{"help", "extra", "words"}, "help", {"extra", "words"}},
      {{"-", "run"}, "", {}},
      {{"-", "run", "state", "now"}, "- run state", {"now"}},
      {{"-", "healthy"}, "- healthy", {}},
      {{"HELP"}, "", {}},
      {{"-", "nothing"}, "", {}},
      {{"user", "1", "bob", "x"}, "user", {"1", "bob", "x"}},
  };
  for (const auto& c : cases) {
    auto r = root->Lookup(c.words);
    std::string trace;
    for (const auto& w : c.words) trace += w + " ";
    SCOPED_TRACE(trace);
    if (c.path.empty()) {
      EXPECT_EQ(r.err, ErrNotFound());
      EXPECT_EQ(r.err.message(), "not found");
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    std::string got;
    for (const auto& p : r.node->path()) got += (got.empty() ? "" : " ") + p;
    EXPECT_EQ(got, c.path);
    EXPECT_EQ(r.args, c.args);
  }
}

TEST(RouterTest, LookupDoesNotBacktrack) {
  auto root = newRouter();
  root->Handle("/a/b", cmd("/a/b"));
  root->Handle("/a", cmd("/a"));               // the deeper one first, so both exist
  EXPECT_FALSE(root->Lookup({"a", "x"}).err);  // a with argument x
  EXPECT_EQ(root->Lookup({"a", "x"}).args, Words{"x"});
  EXPECT_FALSE(root->Lookup({"a", "b"}).err);
  EXPECT_EQ(root->Lookup({"a", "b"}).node->command().Path, "/a/b");

  auto deep = newRouter();
  deep->Handle("/x", cmd("/x"));
  deep->Handle("/y/z/w", cmd("/y/z/w"));
  // "y z" leads into y's subtree where z has no command; the root's own
  // command would not be tried either.
  deep->Handle("", cmd("/"));
  EXPECT_EQ(deep->Lookup({"y", "z"}).err, ErrNotFound());
  EXPECT_FALSE(deep->Lookup({"q"}).err);  // the root's command, argument q
}

TEST(RouterTest, Completer) {
  auto root = sampleTree();
  struct Case {
    Words words;
    Words want;
  };
  std::vector<Case> cases = {
      {{}, {"help", "-", "user"}},
      {{"he"}, {"help"}},
      {{"-"}, {"- run", "- healthy"}},
      {{"-", "run"}, {"- run state"}},
      {{"-", "r", "ignored"}, {"- run"}},
      {{"help"}, {}},
      {{"zzz"}, {}},
      {{"H"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root->Completer(c.words), c.want) << (c.words.empty() ? "" : c.words[0]);
  }
  auto root2 = newRouter();
  root2->Handle("/help", cmd("/help"));
  root2->Handle("/helpful", cmd("/helpful"));
  EXPECT_EQ(root2->Completer({"help"}), Words{});  // exact name wins, no children
}

TEST(RouterTest, Parameters) {
  auto root = newRouter();
  root->Handle("/a/:x/b", cmd("/a/:x/b"));
  auto r = root->Lookup({"a"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.node->params(), (Words{"x", "b"}));
  EXPECT_EQ(r.node->Usage(), "Usage: a {x} {b}");
  EXPECT_EQ(root->Usage(), "");
  auto tree = sampleTree();
  auto user = tree->Lookup({"user"});
  EXPECT_EQ(user.node->Usage(), "Usage: user {id} {name}");
}

TEST(RouterTest, Conflicts) {
  struct Case {
    Words paths;
    std::string error;  // empty: all succeed
  };
  std::vector<Case> cases = {
      {{"/-/healthy", "/-/healthy"}, "a handle is already registered for path /-/healthy"},
      {{"/a", "/a/b"}, "a handle is already registered for path /a"},
      {{"/a/b", "/a"}, ""},
      {{"/a", "/a/"}, "a handle is already registered for path /a"},
      {{"/a", "a"}, "a handle is already registered for path /a"},
      {{"/", "/"}, ""},
      {{"/:id", "/:id"}, ""},
  };
  for (const auto& c : cases) {
    auto root = newRouter();
    std::string got;
    try {
      for (const auto& p : c.paths) root->Handle(p, cmd(p));
    } catch (const std::logic_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.paths[0] << " then " << c.paths[1];
  }
  // Registering at the starting node again appends the parameters once more.
  auto root = newRouter();
  root->Handle("/:id", cmd("/:id"));
  root->Handle("/:id", cmd("/:id"));
  EXPECT_EQ(root->params(), (Words{"id", "id"}));
}

TEST(RouterTest, ConflictKeepsCreatedNodes) {
  auto root = newRouter();
  root->Handle("/a", cmd("/a"));
  root->Handle("/b/c", cmd("/b/c"));
  EXPECT_THROW(root->Handle("/b/c/d", cmd("/b/c/d")), std::logic_error);
  EXPECT_THROW(root->Handle("/b/c/d", cmd("/b/c/d")), std::logic_error);
  // The failed registration left no command on a node it created.
  EXPECT_EQ(root->Lookup({"b"}).err, ErrNotFound());
  EXPECT_EQ(root->Completer({"b"}), Words{"b c"});
}

TEST(RouterTest, HelpListing) {
  auto root = newRouter();
  EXPECT_EQ(root->String(), "");
  root->Handle("/help", cmd("/help", "Display help information"));
  root->Handle("/-/run/state", cmd("/-/run/state", "- run state"));
  root->Handle("/-/healthy", cmd("/-/healthy", "- healthy"));
  EXPECT_EQ(root->String(),
            "help            Display help information\n"
            "- run state     - run state\n"
            "- healthy       - healthy\n");

  // Width is measured in display columns, padding counts characters: the
  // wide path (4 characters, 8 columns) makes W = 8.
  auto wide = newRouter();
  wide->Handle("/中文中文", cmd("/中文中文", "wide"));
  wide->Handle("/ab", cmd("/ab", "narrow"));
  EXPECT_EQ(wide->String(),
            "中文中文         wide\n"
            "ab           narrow\n");

  // A command below a node with its own command is not listed.
  auto nested = newRouter();
  nested->Handle("/a/b", cmd("/a/b", "deep"));
  nested->Handle("/a", cmd("/a", "top"));
  EXPECT_EQ(nested->String(), "a     top\n");
}

}  // namespace
}  // namespace morra::cli
