// The HTTP request context: what a route handler receives. Contexts are
// pooled: one belongs to one request from the adapter's take to its release,
// and a handler must not keep it after returning.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/entry/http/types.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"
#include "framework/util/value/value.h"

namespace morra::http {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Decodes the JSON request body into target.
  errors::Error Bind(value::Value* target);
  // The server's cancellable context.
  const sync::Context& Ctx() const { return ctx_; }
  // Tells the client to drop the cookie called name.
  void DeleteCookie(std::string_view name);
  // Answers with the JSON reply {"code": code, "reason": reason}.
  errors::Error Error(int code, std::string_view reason);
  // A form value: from a URL-encoded POST, PUT or PATCH body first, then
  // from the URL query; "" when absent.
  std::string Form(std::string_view name) const;
  // The value of the request cookie called name; "" when absent.
  std::string GetCookieValue(std::string_view name) const;
  // A path parameter of the route; "" when absent.
  std::string Param(std::string_view name) const;
  // A URL query value (the first one); "" when absent.
  std::string Query(std::string_view name) const;
  // The client's address: the first X-Forwarded-For entry, else
  // X-Real-Ip, else the host of the peer address.
  std::string RealIp() const;
  // Answers with the file's content (type from the file name; byte ranges
  // and If-Modified-Since honoured).
  errors::Error SendFile(const std::string& path);
  // Records the reply's status; it is written unless the reply's status was
  // written already.
  void Status(int code);
  // Answers with the JSON reply {"code": 0, "data": v} ("data" left out
  // when v is absent).
  errors::Error Success(const value::Value& v = value::Value());

  router::Request& Request() { return *req_; }
  router::ResponseWriter& Response() { return *res_; }
  int statusCode() const { return statusCode_; }
  const std::shared_ptr<Userinfo>& User() const { return user_; }
  void SetUser(std::shared_ptr<Userinfo> user) { user_ = std::move(user); }

  // The JSON reply record: "code" always, "reason" when not empty, "data"
  // when not absent; indented with tabs for a User-Agent beginning with
  // "curl", compact otherwise; one write.
  errors::Error json(int code, std::string_view reason, const value::Value& data);

 private:
  friend class Server;
  void reset(router::ResponseWriter& res, router::Request& req);

  sync::Context ctx_ = sync::Context::Background();
  router::Request* req_ = nullptr;
  router::ResponseWriter* res_ = nullptr;
  std::unordered_map<std::string, std::string> params_;
  std::shared_ptr<Userinfo> user_;
  int statusCode_ = 200;
};

// Writes the JSON reply record into out. indent: tabs, as for curl.
errors::Error AppendPayload(std::string& out, int code, std::string_view reason,
                            const value::Value& data, bool indent);

}  // namespace morra::http
