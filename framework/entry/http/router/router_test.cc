/*
 * Tests the router through its public surface only: each test builds a router with New, registers
 * handles with Replace or addRoute, and sends requests through serve. serve reduces each response
 * to a Reply holding the status, the Location and Allow headers and the body. Each test checks one
 * behaviour: rejected registrations, parameters, the saved route pattern, redirects and their
 * switches, OPTIONS and 405 answers, exception handling, and registration while other threads
 * dispatch.
 */
#include "framework/entry/http/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace morra::router {
namespace {

// The only parts of a response the tests compare; the cases below expect an empty location or
// allow string when the router set no such header.
struct Reply {
  int status;
  std::string location;
  std::string allow;
  std::string body;
};

// Builds a fresh Request and ResponseWriter for every call, so nothing carries over between
// requests; query becomes raw_query, which the redirect cases expect to see appended to Location.
Reply serve(Router& router, const std::string& method, const std::string& path,
            const std::string& query = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.raw_query = query;
  ResponseWriter w;
  router.ServeHTTP(w, r);
  return {w.status(), std::string(w.header().Get("Location")), std::string(w.header().Get("Allow")),
          w.body_text()};
}

// Captures text by value, so the handle stays valid after the caller's string is gone.
Handle writes(std::string text) {
  return [text](ResponseWriter& w, Request&, Params*) { w.Write(text); };
}

TEST(RouterTest, RegistrationErrors) {
  auto router = New();
  // Uses addRoute with replace false, so a second registration of the same path must fail rather
  // than overwrite.
  auto expectError = [&](const std::string& method, const std::string& path, Handle h,
                         const std::string& message) {
    try {
      router->addRoute(method, path, false, std::move(h));
      ADD_FAILURE() << method << " " << path << " was accepted";
    } catch (const RouteError& e) {
      EXPECT_EQ(e.what(), message);
    }
  };
  expectError("", "/a", writes("x"), "method must not be empty");
  expectError("GET", "", writes("x"), "path must begin with '/' in path ''");
  expectError("GET", "a", writes("x"), "path must begin with '/' in path 'a'");
  expectError("GET", "/a", nullptr, "handle must not be nil");
  router->addRoute("GET", "/a", false, writes("first"));
  expectError("GET", "/a", writes("second"), "a handle is already registered for path '/a'");
  // Replace accepts the path that addRoute just refused, and the dispatch below shows that the new
  // handle took the old one's place.
  router->Replace("GET", "/a", writes("second"));
  EXPECT_EQ(serve(*router, "GET", "/a").body, "second");
}

TEST(RouterTest, ParametersReachTheHandle) {
  auto router = New();
  std::string seen;
  // Starts non-null, so the null check at the end can only pass if the handle for "/static"
  // actually ran and received nullptr.
  Params* seenParams = reinterpret_cast<Params*>(1);
  router->Replace("GET", "/users/:id/files/*path", [&](ResponseWriter&, Request&, Params* ps) {
    seen = std::string(ps->ByName("id")) + "|" + std::string(ps->ByName("path"));
  });
  router->Replace("GET", "/static",
                  [&](ResponseWriter&, Request&, Params* ps) { seenParams = ps; });
  // One ':' and one '*' in the first route give a capacity of 2.
  EXPECT_EQ(router->maxParams(), 2);
  serve(*router, "GET", "/users/7/files/a/b");
  // The catch-all value keeps its leading slash: "/a/b", not "a/b".
  EXPECT_EQ(seen, "7|/a/b");
  serve(*router, "GET", "/static");
  // A route without wildcards gets no parameter list at all when SaveMatchedRoutePath is off.
  EXPECT_EQ(seenParams, nullptr);
}

TEST(RouterTest, SaveMatchedRoutePath) {
  auto router = New();
  router->SaveMatchedRoutePath = true;
  std::vector<std::pair<std::string, std::string>> seen;
  Handle record = [&](ResponseWriter&, Request&, Params* ps) {
    seen.clear();
    for (const auto& p : *ps) seen.emplace_back(p.Key, p.Value);
  };
  router->Replace("GET", "/users/:id", record);
  router->Replace("GET", "/plain", record);
  // With saving on, the capacity is the one ":id" slot plus one slot for the saved pattern.
  EXPECT_EQ(router->maxParams(), 2);
  serve(*router, "GET", "/users/42");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"id", "42"}, {"$matchedRoutePath", "/users/:id"}}));
  serve(*router, "GET", "/plain");
  // With saving on, even a route without wildcards receives a list, holding only the pattern.
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{{"$matchedRoutePath", "/plain"}}));
}

TEST(RouterTest, Redirects) {
  auto router = New();
  // The same routes are registered under three methods, so the redirect status can be compared per
  // method: 301 for GET, 308 for POST, and no redirect at all for CONNECT.
  for (const char* method : {"GET", "POST", "CONNECT"}) {
    router->Replace(method, "/users/:id", writes("user"));
    router->Replace(method, "/files/*filepath", writes("file"));
    router->Replace(method, "/Users", writes("Users"));
    router->Replace(method, "/dir/", writes("dir"));
  }

  struct Case {
    std::string method, path, query;
    int status;
    std::string location;
  };
  // "/b/../users" and "//users//42" are cleaned before the lookup; "/USERS/" loses its slash and
  // gets its case fixed in a single redirect, and "/DIR" gets both its case fixed and a slash
  // added.
  const std::vector<Case> cases = {
      {"GET", "/users/42/", "", 301, "/users/42"},
      {"POST", "/users/42/", "", 308, "/users/42"},
      {"GET", "/users/42/", "a=1&b=2", 301, "/users/42?a=1&b=2"},
      {"GET", "/files", "", 301, "/files/"},
      {"GET", "/dir", "", 301, "/dir/"},
      {"GET", "/users", "", 301, "/Users"},
      {"GET", "/b/../users", "", 301, "/Users"},
      {"GET", "/USERS/", "", 301, "/Users"},
      {"POST", "/users", "", 308, "/Users"},
      {"GET", "//users//42", "", 301, "/users/42"},
      {"GET", "/DIR", "", 301, "/dir/"},
      // CONNECT is never redirected.
      {"CONNECT", "/users/42/", "", 404, ""},
      {"CONNECT", "/users", "", 404, ""},
  };
  for (const auto& c : cases) {
    Reply reply = serve(*router, c.method, c.path, c.query);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.location, c.location) << c.method << " " << c.path;
  }

  // The GET redirect carries the short HTML body; POST none.
  EXPECT_EQ(serve(*router, "GET", "/files").body, "<a href=\"/files/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(serve(*router, "POST", "/files").body, "");
}

TEST(RouterTest, RootIsNeverRedirected) {
  auto router = New();
  // "/:name" cannot match "/", because the parameter value would be empty; the router must answer
  // 404 and not redirect.
  router->Replace("GET", "/:name", writes("x"));
  Reply reply = serve(*router, "GET", "/");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found\n");
}

TEST(RouterTest, RedirectsCanBeSwitchedOff) {
  auto router = New();
  router->RedirectTrailingSlash = false;
  router->RedirectFixedPath = false;
  router->Replace("GET", "/users/:id", writes("user"));
  router->Replace("GET", "/Users", writes("Users"));
  // With both switches off, the trailing-slash and letter-case mismatches that redirected above
  // now answer 404.
  EXPECT_EQ(serve(*router, "GET", "/users/42/").status, 404);
  EXPECT_EQ(serve(*router, "GET", "/users").status, 404);
}

TEST(RouterTest, OptionsAndMethodNotAllowed) {
  auto router = New();
  router->Replace("GET", "/x", writes("get"));
  router->Replace("POST", "/x", writes("post"));
  router->Replace("DELETE", "/y", writes("delete"));

  Reply put = serve(*router, "PUT", "/x");
  EXPECT_EQ(put.status, 405);
  // Allow is sorted and includes OPTIONS, because HandleOPTIONS is on.
  EXPECT_EQ(put.allow, "GET, OPTIONS, POST");
  EXPECT_EQ(put.body, "Method Not Allowed\n");

  Reply options = serve(*router, "OPTIONS", "/x");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.allow, "GET, OPTIONS, POST");
  EXPECT_EQ(options.body, "");

  // The server-wide path lists every method with a tree.
  EXPECT_EQ(serve(*router, "OPTIONS", "*").allow, "DELETE, GET, OPTIONS, POST");
  // Nothing allowed: not found.
  EXPECT_EQ(serve(*router, "OPTIONS", "/none").status, 404);
  // A wrong method on a path that has no route for any method is a plain 404, not a 405.
  EXPECT_EQ(serve(*router, "PUT", "/none").status, 404);

  // Custom handlers.
  int globalOptions = 0;
  router->GlobalOPTIONS = [&](ResponseWriter& w, Request&) {
    globalOptions++;
    w.WriteHeader(204);
  };
  router->MethodNotAllowed = [](ResponseWriter& w, Request&) {
    w.WriteHeader(405);
    w.Write("custom");
  };
  EXPECT_EQ(serve(*router, "OPTIONS", "/y").status, 204);
  EXPECT_EQ(serve(*router, "OPTIONS", "/y").allow, "DELETE, OPTIONS");
  // Called once for each of the two OPTIONS requests above.
  EXPECT_EQ(globalOptions, 2);
  EXPECT_EQ(serve(*router, "GET", "/y").body, "custom");

  // Switched off: OPTIONS falls to the 405 answer, a wrong method to not found.
  router->HandleOPTIONS = false;
  // With HandleOPTIONS off, OPTIONS is just another method: "/x" has GET and POST routes, so the
  // answer is 405.
  EXPECT_EQ(serve(*router, "OPTIONS", "/x").status, 405);
  router->HandleMethodNotAllowed = false;
  EXPECT_EQ(serve(*router, "PUT", "/x").status, 404);
}

TEST(RouterTest, PanicHandlerCatchesHandleExceptions) {
  auto router = New();
  router->Replace("GET", "/boom",
                  [](ResponseWriter&, Request&, Params*) { throw std::runtime_error("boom"); });
  // Without a PanicHandler, the handle's exception escapes ServeHTTP.
  EXPECT_THROW(serve(*router, "GET", "/boom"), std::runtime_error);
  std::string caught;
  router->PanicHandler = [&](ResponseWriter& w, Request&, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      caught = ex.what();
    }
    w.WriteHeader(500);
  };
  EXPECT_EQ(serve(*router, "GET", "/boom").status, 500);
  EXPECT_EQ(caught, "boom");
}

// Routes registered while other threads dispatch: each dispatch sees either
// the old or the new table, never a torn one.
TEST(RouterTest, RegistrationWhileDispatching) {
  // Three reader threads dispatch without pause while the main thread registers 600 routes. Every
  // "/rN/..." insertion shares the prefix "/r" with "/r/:id/x", so nodes that readers are walking
  // get split.
  auto router = New();
  router->Replace("POST", "/-/healthy", writes("healthy"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Reply reply = serve(*router, "POST", "/-/healthy");
        if (reply.status != 200 || reply.body != "healthy") bad++;
        Reply param = serve(*router, "GET", "/r/7/x");
        // The GET route does not exist until the first Replace of "/r/:id/x", so 404 is also
        // accepted.
        if (param.status != 200 && param.status != 404) bad++;
      }
    });
  }
  for (int i = 0; i < 300; i++) {
    router->Replace("GET", "/r" + std::to_string(i) + "/:id/x", writes("r"));
    router->Replace("GET", "/r/:id/x", writes("r"));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The last registered route is reachable once the writers are done.
  EXPECT_EQ(serve(*router, "GET", "/r299/5/x").status, 200);
}

}  // namespace
}  // namespace morra::router
