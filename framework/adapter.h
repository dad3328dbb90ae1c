// The channels' request contexts seen as the framework's Context, so that
// one handler serves both channels. An adapter lives for one call of the
// handler and refers to the channel's context, which the channel owns.
#pragma once

#include "framework/context.h"
#include "framework/entry/cli/context.h"
#include "framework/entry/http/context.h"

namespace morra::framework {

// C is a channel context with the same four operations (cli::Context,
// http::Context).
template <class C>
class ChannelContext final : public Context {
 public:
  explicit ChannelContext(C& c) : c_(c) {}
  errors::Error Bind(value::Value* target) override { return c_.Bind(target); }
  errors::Error Error(int code, std::string_view message) override {
    return c_.Error(code, message);
  }
  std::string Param(std::string_view name) override { return c_.Param(name); }
  errors::Error Success(const value::Value& v) override { return c_.Success(v); }

 private:
  C& c_;
};

using HttpContext = ChannelContext<http::Context>;
using CommandContext = ChannelContext<cli::Context>;

}  // namespace morra::framework
