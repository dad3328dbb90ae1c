/*
 * Builds and extends Error values. message() falls back to one shared empty string when there is
 * no failure. Wrap puts a prefix before a failure's text and keeps its kind. The factories make
 * the context failures and failures from errno values.
 */
#include "framework/util/errors/errors.h"

#include <cstring>

namespace morra::errors {

const std::string& Error::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

Error Error::Wrap(std::string_view prefix) const {
  if (ok()) return *this;
  std::string text(prefix);
  text += ": ";
  text += message();
  return Error(std::move(text), kind());
}

Error Canceled() { return Error("context canceled", Kind::kCanceled); }

Error DeadlineExceeded() { return Error("context deadline exceeded", Kind::kDeadlineExceeded); }

Error FromErrno(std::string_view prefix, int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string message(prefix);
  if (!message.empty()) message += ": ";
  message += text;
  Kind kind = Kind::kGeneric;
  // Only ETIMEDOUT and EAGAIN map to kTimeout; every other errno stays kGeneric.
  if (errnum == ETIMEDOUT || errnum == EAGAIN) kind = Kind::kTimeout;
  return Error(std::move(message), kind);
}

}  // namespace morra::errors
