/*
 * Tests the per-method route tree through its public interface. A fixture owns one root node and
 * registers routes whose handles write their own route string into a shared field. A lookup calls
 * the handle it finds and reads that field back. Tables cover static and parameter lookups with
 * their collected parameters, the priority order of children, the exact RouteError messages,
 * replacing a handle, trailing-slash recommendations, case-insensitive path recovery and parameter
 * counting.
 */
#include "framework/entry/http/router/tree.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace morra::router {
namespace {

// A handle that records which route it belongs to.
HandlePtr routeHandle(std::string route, std::string* hit) {
  // The handle captures route by value and hit by pointer, so hit must outlive every call of the
  // handle. Each call overwrites *hit with the route, which is how a lookup learns which route
  // matched.
  return std::make_shared<const Handle>(
      [route, hit](ResponseWriter&, Request&, Params*) { *hit = route; });
}

// Routes shared by the trailing-slash and case-insensitive tables.
const std::vector<std::string> kMixedRoutes = {
    "/hi", "/b/",  "/search/:query",   "/cmd/:tool/",   "/src/*filepath", "/x",       "/x/y",
    "/y/", "/y/z", "/0/:id",           "/0/:id/1",      "/1/:id/",        "/1/:id/2", "/aa",
    "/a/", "/doc", "/doc/go_faq.html", "/doc/go1.html", "/no/a",          "/no/b"};

// Each test gets a fresh root, so routes never carry over between tests. Every handle the fixture
// registers records into the same hit.
class TreeTest : public ::testing::Test {
 protected:
  // Registers without replace, so adding the same route twice throws RouteError out of the test
  // itself.
  void add(const std::string& route) { root.addRoute(route, routeHandle(route, &hit)); }
  void addAll(const std::vector<std::string>& routes) {
    for (const auto& r : routes) add(r);
  }
  // The route a lookup reaches ("" when none) and its parameters.
  std::string lookup(const std::string& path, Params* params = nullptr, bool* tsr = nullptr) {
    // The source hands back the caller's list. getValue receives &source only when params is
    // non-null, so lookup(path) alone tests matching without collecting parameters.
    ParamsSource source = [&] { return params; };
    node::Lookup found = root.getValue(path, params != nullptr ? &source : nullptr);
    if (tsr != nullptr) *tsr = found.tsr;
    // Cleared after getValue and before the handle runs, so a miss returns "" rather than the
    // previous test's match.
    hit.clear();
    if (found.handle == nullptr) return "";
    // Default-constructed writer and request; the recording handles never touch them.
    ResponseWriter w;
    Request r;
    (**found.handle)(w, r, found.params);
    return hit;
  }

  node root;
  std::string hit;
};

// The routes make edges split (/contact, /co, /c) and share a UTF-8 lead byte (/α, /β). They also
// nest parameters and put a catch-all after a parameter.
TEST_F(TreeTest, StaticAndParamLookups) {
  addAll({"/hi", "/contact", "/co", "/c", "/a", "/ab", "/doc/", "/doc/go_faq.html", "/doc/go1.html",
          "/α", "/β", "/users/:id", "/users/:id/posts/:post", "/src/*filepath", "/search/",
          "/search/:query", "/files/:dir/*filepath", "/info/:user/public",
          "/info/:user/project/:project"});

  struct Case {
    std::string path;
    std::string route;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // /con and /cona stop inside the /contact edge and match nothing. The catch-all's value keeps
  // the slash before *filepath, so /src/ gives "/".
  const std::vector<Case> cases = {
      {"/a", "/a", {}},
      {"/", "", {}},
      {"/hi", "/hi", {}},
      {"/contact", "/contact", {}},
      {"/co", "/co", {}},
      {"/con", "", {}},
      {"/cona", "", {}},
      {"/no", "", {}},
      {"/ab", "/ab", {}},
      {"/α", "/α", {}},
      {"/β", "/β", {}},
      {"/users/42", "/users/:id", {{"id", "42"}}},
      {"/users/42/posts/7", "/users/:id/posts/:post", {{"id", "42"}, {"post", "7"}}},
      {"/src/", "/src/*filepath", {{"filepath", "/"}}},
      {"/src/some/file.png", "/src/*filepath", {{"filepath", "/some/file.png"}}},
      {"/search/", "/search/", {}},
      {"/search/someth!ng+in+ünìcodé", "/search/:query", {{"query", "someth!ng+in+ünìcodé"}}},
      {"/files/js/inc/framework.js",
       "/files/:dir/*filepath",
       {{"dir", "js"}, {"filepath", "/inc/framework.js"}}},
      {"/info/gordon/public", "/info/:user/public", {{"user", "gordon"}}},
      {"/info/gordon/project/go",
       "/info/:user/project/:project",
       {{"user", "gordon"}, {"project", "go"}}},
  };
  for (const auto& c : cases) {
    Params params;
    // Collected Values point into c.path, which outlives every use of params in this iteration.
    EXPECT_EQ(lookup(c.path, &params), c.route) << c.path;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : params) got.emplace_back(std::string(p.Key), std::string(p.Value));
    EXPECT_EQ(got, c.params) << c.path;
    // The keys within each case are distinct, so ByName's first match is the expected one.
    for (const auto& [k, v] : c.params) EXPECT_EQ(params.ByName(k), v);
  }
  // Without a source no parameters are collected, but the route matches.
  EXPECT_EQ(lookup("/users/42"), "/users/:id");
}

// Under "/", b holds three routes, c two and a one. So indices lists first bytes in falling
// priority, and the root's priority counts all six routes.
TEST_F(TreeTest, ChildrenStandInPriorityOrder) {
  addAll({"/a", "/b/1", "/b/2", "/b/3", "/c/1", "/c/2"});
  // Under the root "/": b (3 routes), c (2), a (1).
  ASSERT_EQ(root.path(), "/");
  EXPECT_EQ(root.indices(), "bca");
  EXPECT_EQ(root.priority(), 6u);
  // Starting at the largest value lets the first child pass; each later child must not exceed the
  // one before.
  uint32_t previous = UINT32_MAX;
  for (const auto& child : root.children()) {
    EXPECT_LE(child->priority(), previous);
    previous = child->priority();
  }
  // After reordering, indices and children must still line up, so a route under c is still
  // reached.
  EXPECT_EQ(lookup("/c/2"), "/c/2");
}

// Each case builds a fresh tree from before, then expects route to be refused with exactly this
// message, compared as text.
TEST_F(TreeTest, RegistrationErrors) {
  struct Case {
    std::vector<std::string> before;
    std::string route;
    std::string message;
  };
  // The last two cases show that without replace, a second handle is refused for static and
  // parameter paths alike.
  const std::vector<Case> cases = {
      {{"/a/:b"},
       "/a/:c",
       "':c' in new path '/a/:c' conflicts with existing wildcard ':b' in existing prefix "
       "'/a/:b'"},
      {{"/a/b"}, "/a/:c", "wildcard segment ':c' conflicts with existing children in path '/a/:c'"},
      {{}, "/:a:b", "only one wildcard per path segment is allowed, has: ':a:b' in path '/:a:b'"},
      {{}, "/:", "wildcards must be named with a non-empty name in path '/:'"},
      {{}, "/a/*b/c", "catch-all routes are only allowed at the end of the path in path '/a/*b/c'"},
      {{}, "/x*y", "no / before catch-all in path '/x*y'"},
      {{"/src/"},
       "/src/*filepath",
       "catch-all conflicts with existing handle for the path segment root in path "
       "'/src/*filepath'"},
      {{"/src/*filepath"},
       "/src/*other",
       "'/*other' in new path '/src/*other' conflicts with existing wildcard '/*filepath' in "
       "existing prefix '/src/*filepath'"},
      {{"/cmd/:tool/:sub"},
       "/cmd/:badvar/",
       "':badvar' in new path '/cmd/:badvar/' conflicts with existing wildcard ':tool' in "
       "existing prefix '/cmd/:tool'"},
      {{"/a"}, "/a", "a handle is already registered for path '/a'"},
      {{"/users/:id"}, "/users/:id", "a handle is already registered for path '/users/:id'"},
  };
  for (const auto& c : cases) {
    node tree;
    std::string unused;
    for (const auto& r : c.before) tree.addRoute(r, routeHandle(r, &unused));
    try {
      tree.addRoute(c.route, routeHandle(c.route, &unused));
      // Reached only when addRoute returned without throwing.
      ADD_FAILURE() << c.route << " was accepted";
    } catch (const RouteError& e) {
      EXPECT_EQ(e.what(), c.message) << c.route;
    }
  }
}

// With replace set, the second handle takes the first one's place, so only the second recorder is
// written.
TEST_F(TreeTest, ReplaceKeepsTheSecondHandle) {
  std::string first, second;
  root.addRoute("/a", routeHandle("first", &first));
  root.addRoute("/a", routeHandle("second", &second), /*replace=*/true);
  // "/a" has no parameters, so no source is needed.
  auto found = root.getValue("/a", nullptr);
  ASSERT_NE(found.handle, nullptr);
  ResponseWriter w;
  Request r;
  (**found.handle)(w, r, nullptr);
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "second");
}

// A lookup that misses only by one trailing slash, added or removed, returns no handle but sets
// tsr.
TEST_F(TreeTest, TrailingSlashRecommendation) {
  addAll(kMixedRoutes);
  addAll({"/admin", "/admin/:category", "/admin/:category/:page", "/api/hello/:name/bar/",
          "/api/bar/:name", "/api/baz/foo", "/api/baz/foo/bar", "/users/:id", "/files/*filepath"});

  const std::vector<std::string> redirect = {"/hi/",
                                             "/b",
                                             "/search/gopher/",
                                             "/cmd/vet",
                                             "/src",
                                             "/x/",
                                             "/y",
                                             "/0/go/",
                                             "/1/go",
                                             "/a",
                                             "/admin/",
                                             "/admin/config/",
                                             "/admin/config/permissions/",
                                             "/doc/",
                                             "/api/hello/x/bar",
                                             "/api/baz/foo/",
                                             "/api/bar/huh/",
                                             "/api/baz/foo/bar/",
                                             "/users/42/",
                                             "/files"};
  for (const auto& path : redirect) {
    bool tsr = false;
    EXPECT_EQ(lookup(path, nullptr, &tsr), "") << path;
    EXPECT_TRUE(tsr) << path;
  }
  // These are not one slash away from any route, so no redirect is recommended. tsr starts true to
  // prove the lookup assigns it.
  const std::vector<std::string> plain = {"/", "/no", "/no/", "/_", "/_/", "/api/world/abc"};
  for (const auto& path : plain) {
    bool tsr = true;
    EXPECT_EQ(lookup(path, nullptr, &tsr), "") << path;
    EXPECT_FALSE(tsr) << path;
  }
  // The catch-all's value for the bare directory.
  Params params;
  const std::string dir = "/files/";  // parameter values point into the path
  EXPECT_EQ(lookup(dir, &params), "/files/*filepath");
  // For the bare directory "/files/", the catch-all's value is the single slash before *filepath.
  EXPECT_EQ(params.ByName("filepath"), "/");
}

// With only "/:test" registered, "/" neither matches nor earns a trailing-slash recommendation.
TEST_F(TreeTest, RootTrailingSlash) {
  add("/:test");
  bool tsr = true;
  EXPECT_EQ(lookup("/", nullptr, &tsr), "");
  EXPECT_FALSE(tsr);
}

// Adds routes that need folding in two-byte Latin, Greek and Cyrillic letters. Also adds caseless
// three- and four-byte symbols, a mixed-case /Users, a very long ASCII route, and two routes under
// /kelvin/.
TEST_F(TreeTest, CaseInsensitiveLookup) {
  std::vector<std::string> routes = kMixedRoutes;
  routes.insert(routes.end(),
                {"/ABC/", "/doc/go/away", "/Π", "/u/apfêl/", "/u/äpfêl/", "/u/öpfêl", "/v/Äpfêl/",
                 "/v/Öpfêl", "/w/♬", "/w/♭/", "/w/𠜎", "/w/𠜏/", "/Users", "/Привет", "/kelvin/k",
                 "/kelvin/x", "/l" + std::string(150, 'o') + "ng"});
  addAll(routes);

  // Every route is found by itself, with and without trailing-slash fixing.
  for (const auto& route : routes) {
    // An exact spelling must come back unchanged under both settings of fixTrailingSlash.
    for (bool fix : {false, true}) {
      auto [out, found] = root.findCaseInsensitivePath(route, fix);
      EXPECT_TRUE(found) << route;
      EXPECT_EQ(out, route);
    }
  }

  struct Case {
    std::string in;
    std::string out;
    bool found;
    bool slash;  // needs trailing-slash fixing
  };
  // /B (route /b/) and /HI/ (route /hi) need a letter fix plus a slash fix. /abc reaches the
  // upper-case /ABC/, so folding works in both directions.
  std::vector<Case> cases = {
      {"/HI", "/hi", true, false},
      {"/HI/", "/hi", true, true},
      {"/B", "/b/", true, true},
      {"/B/", "/b/", true, false},
      {"/abc", "/ABC/", true, true},
      {"/abc/", "/ABC/", true, false},
      {"/aBc", "/ABC/", true, true},
      {"/users", "/Users", true, false},
      {"/SEARCH/QUERY", "/search/QUERY", true, false},
      {"/SEARCH/QUERY/", "/search/QUERY", true, true},
      {"/CMD/TOOL/", "/cmd/TOOL/", true, false},
      {"/CMD/TOOL", "/cmd/TOOL/", true, true},
      {"/SRC/FILE/PATH", "/src/FILE/PATH", true, false},
      {"/x/Y", "/x/y", true, false},
      {"/X/y", "/x/y", true, false},
      {"/X/Y/", "/x/y", true, true},
      {"/Y/", "/y/", true, false},
      {"/Y", "/y/", true, true},
      {"/Y/z", "/y/z", true, false},
      {"/Y/Z/", "/y/z", true, true},
      {"/AA", "/aa", true, false},
      {"/AA/", "/aa", true, true},
      {"/A/", "/a/", true, false},
      {"/A", "/a/", true, true},
      {"/DOC", "/doc", true, false},
      {"/DOC/", "/doc", true, true},
      {"/NO", "", false, true},
      {"/DOC/GO", "", false, true},
      {"/π", "/Π", true, false},
      {"/π/", "/Π", true, true},
      {"/u/ÄPFÊL/", "/u/äpfêl/", true, false},
      {"/u/ÄPFÊL", "/u/äpfêl/", true, true},
      {"/u/ÖPFÊL/", "/u/öpfêl", true, true},
      {"/u/ÖPFÊL", "/u/öpfêl", true, false},
      {"/v/äpfêL/", "/v/Äpfêl/", true, false},
      {"/v/äpfêL", "/v/Äpfêl/", true, true},
      {"/v/öpfêL/", "/v/Öpfêl", true, true},
      {"/v/öpfêL", "/v/Öpfêl", true, false},
      {"/w/♬/", "/w/♬", true, true},
      {"/w/♭", "/w/♭/", true, true},
      {"/w/𠜎/", "/w/𠜎", true, true},
      {"/w/𠜏", "/w/𠜏/", true, true},
      {"/привет", "/Привет", true, false},
      {"/ПРИВЕТ/", "/Привет", true, true},
      // A folding that changes the byte length (Kelvin sign, 3 bytes, to k)
      // is beyond the byte-wise walk.
      {"/kelvin/\u212A", "", false, false},
  };
  // An upper-cased copy of the long ASCII route, made byte by byte with toupper, must fold back to
  // the route's own spelling.
  std::string loud = routes.back();
  for (char& ch : loud) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cases.push_back({loud, routes.back(), true, false});
  for (const auto& c : cases) {
    // With fixing on, found must equal c.found, and a found path must be the route's spelling.
    auto [out, found] = root.findCaseInsensitivePath(c.in, true);
    EXPECT_EQ(found, c.found) << c.in;
    if (c.found) {
      EXPECT_EQ(out, c.out) << c.in;
    }
    // Without fixing, only the cases that need no slash change are found.
    auto [out2, found2] = root.findCaseInsensitivePath(c.in, false);
    // A case marked slash must not be found with fixing off, even though fixing finds it.
    EXPECT_EQ(found2, c.found && !c.slash) << c.in;
    if (found2) {
      EXPECT_EQ(out2, c.out) << c.in;
    }
  }
}

// The first path has one ':' and one '*', giving 2; the hyphen in the catch-all's name adds
// nothing.
TEST(CountParamsTest, CountsWildcardBytes) {
  EXPECT_EQ(countParams("/path/:param1/static/*catch-all"), 2u);
  EXPECT_EQ(countParams("/static"), 0u);
}

}  // namespace
}  // namespace morra::router
