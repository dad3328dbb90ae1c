// The HTTP channel's handler types and the identity record.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "framework/entry/http/router/message.h"
#include "framework/util/errors/errors.h"

namespace morra::http {

class Context;

using Request = router::Request;
using ResponseWriter = router::ResponseWriter;
// A plain HTTP handler: the response writer and the request.
using Handler = router::Handler;

// A route handler. It runs on the connection's thread, may run concurrently
// for different requests, and must not keep the context after it returns.
using HandleFunc = std::function<errors::Error(Context&)>;
// Wraps a handler; usually calls the given one.
using Middleware = std::function<HandleFunc(HandleFunc)>;

// An identity that a middleware may attach to a request.
struct Userinfo {
  std::string ID;
  std::string Name;
  std::map<std::string, std::string, std::less<>> variables;

  // The variable called key; "" when absent.
  std::string Get(std::string_view key) const;
  void Set(std::string key, std::string value);
};

}  // namespace morra::http
