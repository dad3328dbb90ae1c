/*
 * Turns a command's outcome into reply frames that carry the current request's seq. Success takes
 * a value to render or an encoder's own bytes, and Error formats an error reply. send and
 * sendPayload cut a reply into frames ending with FlagEnd. The accessors read the request's
 * parameters and argument words, and reset clears every field so a pooled context starts empty for
 * its next connection.
 */
#include "framework/entry/cli/context.h"

#include "framework/entry/cli/frame.h"
#include "framework/entry/cli/serialize.h"
#include "framework/util/value/json.h"

namespace morra::cli {

errors::Error Context::Success(const value::Value& v) { return send(TypeCommand, 0, "", &v); }

errors::Error Context::Success(const Encoder& e) {
  auto payload = e.Marshal();
  if (!payload.ok()) return payload.error();
  return sendPayload(TypeCommand, *payload);
}

errors::Error Context::Error(int code, std::string_view message) {
  // Any code, also zero or negative, goes out as an error reply here.
  Frame f;
  f.Type = TypeCommand;
  f.Flag = FlagEnd;
  f.Seq = seq;
  // The message goes in the Error text with no data, as one FlagEnd frame.
  f.Error = "ERROR(" + std::to_string(code) + "): " + std::string(message);
  f.Timestamp = 0;
  return writeFrame(*wc, f);
}

std::string Context::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Context::Argument(size_t index) const {
  return index < args.size() ? args[index] : std::string();
}

errors::Error Context::Bind(value::Value* target) const {
  if (args.empty()) return errors::Error("bind: no argument to decode");
  auto parsed = value::ParseJson(args.front());
  if (!parsed.ok()) return parsed.error();
  *target = std::move(parsed).value();
  return errors::Error();
}

errors::Error Context::Close() { return wc ? wc->Close() : errors::Error(); }

errors::Error Context::send(uint8_t type, int code, std::string_view message,
                            const value::Value* v) {
  // Only a positive code becomes an error reply; a zero or negative code sends the value as a
  // success.
  if (code > 0) return Error(code, message);
  if (v == nullptr || v->IsAbsent()) return sendPayload(type, "OK");
  auto payload = serialize(*v);
  if (!payload.ok()) return payload.error();
  return sendPayload(type, *payload);
}

errors::Error Context::sendPayload(uint8_t type, std::string_view payload) {
  // N full pieces with FlagMore, then the rest (possibly empty) with FlagEnd.
  size_t full = payload.size() / kReplyPiece;
  for (size_t i = 0; i <= full; ++i) {
    std::string_view piece = payload.substr(i * kReplyPiece, kReplyPiece);
    if (auto err = writeFrame(*wc, newFrame(type, i < full ? FlagMore : FlagEnd, seq, piece))) {
      return err;
    }
  }
  return errors::Error();
}

void Context::reset() {
  Id = 0;
  seq = 0;
  wc.reset();
  params.clear();
  args.clear();
}

}  // namespace morra::cli
