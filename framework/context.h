// What every management handler receives, whichever channel carried the
// request, and the handler's form. The HTTP channel and the command channel
// each implement Context over their own request context (see adapter.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/util/errors/errors.h"
#include "framework/util/value/value.h"

namespace morra::framework {

class Context {
 public:
  virtual ~Context() = default;
  // Fills target from the request's payload.
  virtual errors::Error Bind(value::Value* target) = 0;
  // Answers with a failure: an integer code and a message text.
  virtual errors::Error Error(int code, std::string_view message) = 0;
  // A named parameter of the request; empty when absent.
  virtual std::string Param(std::string_view name) = 0;
  // Answers with a value (a record, a text, ...).
  virtual errors::Error Success(const value::Value& v) = 0;
};

// A management handler. It runs on the channel's connection task and may be
// called concurrently for different requests.
using HandleFunc = std::function<errors::Error(Context&)>;

}  // namespace morra::framework
