// Failures as values. An Error is either none (ok) or a failure carrying a
// message text and a kind; it is cheap to copy and safe to share between
// threads. Result<T> is a value or an Error. Nothing in morra throws across a
// package boundary; operations return these instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morra::errors {

// What a failure is, where callers must tell failures apart.
enum class Kind {
  kNone = 0,
  kGeneric,
  kCanceled,          // a context was cancelled ("context canceled")
  kDeadlineExceeded,  // a context's deadline passed ("context deadline exceeded")
  kTimeout,           // an I/O deadline or time-out passed
  kNil,               // a store has no value for the key ("redis: nil")
  kEof,               // the peer closed the stream
  kClosed,            // the object was closed
};

class Error {
 public:
  // No failure.
  Error() = default;
  // A failure with the given message.
  explicit Error(std::string message, Kind kind = Kind::kGeneric)
      : state_(std::make_shared<const State>(State{std::move(message), kind})) {}

  static Error None() { return Error(); }

  bool ok() const { return state_ == nullptr; }
  // True when this is a failure, so that `if (err)` reads as in C.
  explicit operator bool() const { return state_ != nullptr; }

  // The message text; empty for none.
  const std::string& message() const;
  Kind kind() const { return state_ ? state_->kind : Kind::kNone; }
  bool Is(Kind kind) const { return this->kind() == kind; }

  // A failure of the same kind whose message is prefix + ": " + message.
  Error Wrap(std::string_view prefix) const;

 private:
  struct State {
    std::string message;
    Kind kind;
  };
  std::shared_ptr<const State> state_;
};

inline bool operator==(const Error& a, const Error& b) {
  return a.kind() == b.kind() && a.message() == b.message();
}

// A value of type T, or a failure.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    if (error_.ok()) error_ = Error("result without value or failure");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

// Common failures.
Error Canceled();          // "context canceled"
Error DeadlineExceeded();  // "context deadline exceeded"
// A failure from an errno value: prefix + ": " + strerror(errnum).
Error FromErrno(std::string_view prefix, int errnum);

}  // namespace morra::errors
