// Simple outgoing HTTP requests through one shared, process-wide client.
// Every response that arrives is returned, whatever its status; the caller
// judges it. Safe for use from any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"
#include "framework/util/value/value.h"

namespace morra::fetch {

// A request body given as text or bytes is sent as it is (form-encoded
// content type); a Value is sent as its JSON encoding (application/json).
struct Text {
  std::string text;
};
struct Bytes {
  std::string bytes;
};
using Data = std::variant<std::monostate, Text, Bytes, value::Value>;

// The settings of one request.
struct Options {
  std::string Url;     // carried only; Get and Post take the URL as an argument
  std::string Method;  // carried only; Get and Post fix the verb
  std::map<std::string, std::string> Header;
  std::optional<std::map<std::string, std::string>>
      Params;        // present (even empty): rewrite the query
  fetch::Data Data;  // qualified: the member reuses the type's name
  bool Human = false;
};

using Option = std::function<void(Options&)>;

Option WithData(value::Value v);
Option WithText(std::string text);
Option WithBytes(std::string bytes);
Option WithHeader(std::string name, std::string value);
Option WithParams(std::map<std::string, std::string> params);
Option WithHuman(bool on = true);

struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  // Header names in canonical form; repeated headers keep every value.
  std::multimap<std::string, std::string> Header;
  std::string Body;  // the whole body, read before Get/Post return

  // The first value of a header (name in any case), or empty.
  std::string HeaderValue(std::string_view name) const;
};

// The overall time-out of one exchange, fixed when the process starts from
// "HTTP_CLIENT_TIMEOUT" (default "30s"); zero means none.
std::chrono::nanoseconds ClientTimeout();
// How a "HTTP_CLIENT_TIMEOUT" text reads: a duration ('30s', '1m30s'); 30
// seconds when it does not read; zero or less means no limit (zero).
std::chrono::nanoseconds ParseClientTimeout(std::string_view text);

errors::Result<Response> Get(const sync::Context& ctx, std::string_view url,
                             const std::vector<Option>& options = {});
errors::Result<Response> Post(const sync::Context& ctx, std::string_view url,
                              const std::vector<Option>& options = {});

}  // namespace morra::fetch
