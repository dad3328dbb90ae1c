// The channels' request contexts seen as the framework's Context, so that
// one handler serves both channels. An adapter lives for one call of the
// handler and refers to the channel's context, which the channel owns.
#pragma once

#include "framework/context.h"

#ifdef MORRA_HAVE_HTTP
#include "framework/entry/http/context.h"
#endif
#ifdef MORRA_HAVE_COMMAND
#include "framework/entry/cli/context.h"
#endif

namespace morra::framework {

#ifdef MORRA_HAVE_COMMAND
class CommandContext final : public Context {
 public:
  explicit CommandContext(cli::Context& c) : c_(c) {}
  errors::Error Bind(value::Value* target) override { return c_.Bind(target); }
  errors::Error Error(int code, std::string_view message) override {
    return c_.Error(code, message);
  }
  std::string Param(std::string_view name) override { return c_.Param(name); }
  errors::Error Success(const value::Value& v) override { return c_.Success(v); }

 private:
  cli::Context& c_;
};
#endif

#ifdef MORRA_HAVE_HTTP
class HttpContext final : public Context {
 public:
  explicit HttpContext(http::Context& c) : c_(c) {}
  errors::Error Bind(value::Value* target) override { return c_.Bind(target); }
  errors::Error Error(int code, std::string_view message) override {
    return c_.Error(code, message);
  }
  std::string Param(std::string_view name) override { return c_.Param(name); }
  errors::Error Success(const value::Value& v) override { return c_.Success(v); }

 private:
  http::Context& c_;
};
#endif

}  // namespace morra::framework
