// The request context and the server's dispatch, called directly.
#include "framework/entry/http/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "framework/entry/http/server.h"
#include "framework/util/value/json.h"

namespace morra::http {
namespace {

// Each test gets a fresh Server; serve builds the Request in memory and calls ServeHTTP directly,
// so no socket is involved and the returned writer holds status, headers and body.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : server_(New(sync::Context::Background())) {}

  // Serves one request and returns the reply.
  ResponseWriter serve(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::string body = "", std::string query = "") {
    Request r;
    r.method = method;
    r.path = path;
    r.raw_query = std::move(query);
    r.body = std::move(body);
    r.remote_addr = "10.1.2.3:4567";
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    ResponseWriter w;
    server_->ServeHTTP(w, r);
    return w;
  }

  std::shared_ptr<Server> server_;
};

TEST_F(DispatchTest, HandleDefaults) {
  // A route registered with an empty method answers a POST, and "users" with no leading slash
  // serves "/users"; an empty path serves "/".
  server_->Handle("", "users", [](Context& c) { return c.Success(); });
  ResponseWriter w = serve("POST", "/users");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body_text(), "{\"code\":0}\n");
  server_->Handle("GET", "", [](Context& c) { return c.Success("root"); });
  EXPECT_EQ(serve("GET", "/").body_text(), "{\"code\":0,\"data\":\"root\"}\n");
  // Registering again replaces the handler.
  server_->Handle("GET", "/", [](Context& c) { return c.Success("again"); });
  EXPECT_EQ(serve("GET", "/").body_text(), "{\"code\":0,\"data\":\"again\"}\n");
}

TEST_F(DispatchTest, JsonReplies) {
  server_->Handle("GET", "/record", [](Context& c) {
    return c.Success(value::RecordBuilder()
                         .Add("Name", "name", "a<b>&c")
                         .Add("List", "list", value::Value::MakeList({1, 2}))
                         .Add("Empty", "empty", value::Value::MakeList({}))
                         .Build());
  });
  server_->Handle("GET", "/error", [](Context& c) { return c.Error(1001, "bad <input>"); });
  server_->Handle("GET", "/nan", [](Context& c) { return c.Success(0.0 / 0.0); });

  ResponseWriter w = serve("GET", "/record");
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body_text(),
            "{\"code\":0,\"data\":{\"name\":\"a\\u003cb\\u003e\\u0026c\",\"list\":[1,2],"
            "\"empty\":[]}}\n");
  w = serve("GET", "/record", {{"User-Agent", "curl/7.88.1"}});
  // The curl form indents each nesting level by one more tab, while an empty list stays "[]".
  EXPECT_EQ(w.body_text(),
            "{\n\t\"code\": 0,\n\t\"data\": {\n\t\t\"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "\t\t\"list\": [\n\t\t\t1,\n\t\t\t2\n\t\t],\n\t\t\"empty\": []\n\t}\n}\n");
  // "curl" must begin the agent, in that case.
  EXPECT_EQ(serve("GET", "/error", {{"User-Agent", "Curl"}}).body_text(),
            "{\"code\":1001,\"reason\":\"bad \\u003cinput\\u003e\"}\n");
  EXPECT_EQ(serve("GET", "/error", {{"User-Agent", "curl"}}).body_text(),
            "{\n\t\"code\": 1001,\n\t\"reason\": \"bad \\u003cinput\\u003e\"\n}\n");
  // An encoding failure reaches the handler and writes nothing.
  w = serve("GET", "/nan");
  // NaN cannot be encoded as JSON, so Success fails before writing and the server answers 503 with
  // an empty body.
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body_text(), "");
}

TEST_F(DispatchTest, MiddlewareOrder) {
  std::string trace;
  // Each middleware appends its name and '>' before calling next; trace is captured by reference
  // and outlives every call.
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](HandleFunc next) -> HandleFunc {
      return [&trace, name, next](Context& c) {
        trace += name + ">";
        return next(c);
      };
    };
  };
  server_->Use(mark("server1"));
  server_->Use(mark("server2"));
  server_->Handle(
      "GET", "/m",
      [&](Context& c) {
        trace += "handler";
        return c.Success();
      },
      mark("route1"), mark("route2"));
  serve("GET", "/m");
  // Route middlewares run outside server middlewares, each group in the order given.
  EXPECT_EQ(trace, "route1>route2>server1>server2>handler");
}

TEST_F(DispatchTest, ContextOperations) {
  std::map<std::string, std::string> seen;
  value::Value bound;
  errors::Error bindErr;
  // "*rest" captures the remainder with its leading slash, as "/a/b" shows.
  server_->Handle("POST", "/ctx/:id/*rest", [&](Context& c) {
    seen["id"] = c.Param("id");
    seen["rest"] = c.Param("rest");
    seen["missing"] = c.Param("missing");
    seen["q"] = c.Query("q");
    seen["form"] = c.Form("f");
    seen["formFromQuery"] = c.Form("q");
    seen["cookie"] = c.GetCookieValue("session");
    seen["ip"] = c.RealIp();
    bindErr = c.Bind(&bound);
    c.DeleteCookie("old");
    c.Status(201);
    return c.Success();
  });

  // The form-encoded body supplies "f", the query supplies both "q" values (Query returns the
  // first), and the quoted session cookie and X-Real-Ip are read back.
  ResponseWriter w = serve("POST", "/ctx/7/a/b",
                           {{"Content-Type", "application/x-www-form-urlencoded"},
                            {"Cookie", "a=1; session=\"xyz\""},
                            {"X-Real-Ip", "192.0.2.9"}},
                           "f=hello+world%21", "q=a%20b&q=second");
  EXPECT_EQ(seen["id"], "7");
  EXPECT_EQ(seen["rest"], "/a/b");
  EXPECT_EQ(seen["missing"], "");
  EXPECT_EQ(seen["q"], "a b");
  EXPECT_EQ(seen["form"], "hello world!");
  EXPECT_EQ(seen["formFromQuery"], "a b");
  EXPECT_EQ(seen["cookie"], "xyz");
  EXPECT_EQ(seen["ip"], "192.0.2.9");
  // The form body is not JSON, so Bind reports a parse error.
  EXPECT_FALSE(bindErr.ok());  // the body is not JSON
  // Status(201) before Success keeps 201 as the reply's status.
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.header().Get("Set-Cookie"),
            "old=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0");

  // X-Forwarded-For wins over the peer address, and this JSON body binds; reserializing it gives
  // back the same text.
  serve("POST", "/ctx/8/", {{"X-Forwarded-For", " 198.51.100.1, 10.0.0.1"}}, "{\"a\":[1,true]}");
  EXPECT_EQ(seen["ip"], "198.51.100.1");
  ASSERT_TRUE(bindErr.ok()) << bindErr.message();
  EXPECT_EQ(*value::ToJson(bound), "{\"a\":[1,true]}");

  // No body gives kEof from Bind, and with no address headers the peer host is used.
  serve("POST", "/ctx/9/");
  EXPECT_EQ(seen["ip"], "10.1.2.3");
  EXPECT_TRUE(bindErr.Is(errors::Kind::kEof));
}

TEST_F(DispatchTest, WrapCallsThePlainHandler) {
  // Wrap adapts a plain writer-and-request handler into a route handler; the request reaches it
  // unchanged.
  server_->Handle("GET", "/plain", Wrap([](ResponseWriter& w, Request& r) {
                    w.header().Set("Content-Type", "text/plain");
                    w.Write("plain " + r.path);
                  }));
  ResponseWriter w = serve("GET", "/plain");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body_text(), "plain /plain");
  // Routed replies carry the cross-origin headers.
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
}

TEST_F(DispatchTest, PrefixTableComesFirst) {
  server_->Handle("GET", "/debug/x", [](Context& c) { return c.Success("routed"); });
  // HandleAny's prefix table is consulted before routes, for any method, and its replies carry no
  // cross-origin headers.
  server_->HandleAny("/debug/", [](ResponseWriter& w, Request&) { w.Write("prefix"); });
  ResponseWriter w = serve("GET", "/debug/x");
  EXPECT_EQ(w.body_text(), "prefix");
  EXPECT_FALSE(w.header().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(serve("OPTIONS", "/debug/y").body_text(), "prefix");
}

class FileTest : public DispatchTest {
 protected:
  void SetUp() override {
    // Each run gets its own temporary directory: one file with a known extension and one without,
    // whose type must be sniffed.
    char tmpl[] = "/tmp/morra-http-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/site.css") << "body{}";
    std::ofstream(dir_ + "/notes") << "0123456789";
  }
  void TearDown() override {
    std::remove((dir_ + "/site.css").c_str());
    std::remove((dir_ + "/notes").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(FileTest, DocumentRoot) {
  server_->Handle("GET", "/api", [](Context& c) { return c.Success("api"); });
  server_->EnableDocumentRoot(Dir(dir_));

  // The ".." is cleaned away, so site.css is served with its type from the extension and a
  // Last-Modified header.
  ResponseWriter w = serve("GET", "/x/../site.css");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body_text(), "body{}");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(w.header().Get("Last-Modified").empty());
  EXPECT_FALSE(w.header().Has("Access-Control-Allow-Origin"));

  // Conditional and ranged requests.
  std::string modified(w.header().Get("Last-Modified"));
  // Sending back the exact Last-Modified value yields 304, since equal times count as not
  // modified.
  EXPECT_EQ(serve("GET", "/site.css", {{"If-Modified-Since", modified}}).status(), 304);
  // "notes" holds "0123456789" and has no extension, so its type is sniffed as text; bytes 2 to 4
  // are "234".
  w = serve("GET", "/notes", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(w.body_text(), "234");
  EXPECT_EQ(w.header().Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  // A start of 20 is past the 10-byte file, so the range is unsatisfiable.
  EXPECT_EQ(serve("GET", "/notes", {{"Range", "bytes=20-"}}).status(), 416);

  // Paths that do not open fall through to the routes; ".." stays inside.
  EXPECT_EQ(serve("GET", "/api").body_text(), "{\"code\":0,\"data\":\"api\"}\n");
  // The cleaned path stays inside the root, finds nothing there, falls through to the routes and
  // ends as 404.
  EXPECT_EQ(serve("GET", "/../../etc/passwd").status(), 404);
  // "/" names the directory itself, which is not a regular file, so it also falls through to 404.
  EXPECT_EQ(serve("GET", "/").status(), 404);
  // Only GET.
  EXPECT_EQ(serve("POST", "/site.css").status(), 404);
}

TEST_F(FileTest, SendFile) {
  errors::Error missing;
  server_->Handle("GET", "/file", [&](Context& c) {
    // The missing file returns an error and writes nothing, so the second call's reply stands
    // alone.
    missing = c.SendFile(dir_ + "/absent");
    return c.SendFile(dir_ + "/site.css");
  });
  ResponseWriter w = serve("GET", "/file");
  EXPECT_EQ(w.body_text(), "body{}");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace morra::http
