// printf-style formatting for log messages: %s takes a text or a failure
// (its message), %d an integer, %v any argument in its default text form;
// flags, widths and precisions as in C printf. A bad format never throws:
// problems show in the text (as "%!d(string=abc)" or "%!v(MISSING)").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "framework/util/errors/errors.h"

namespace morra::log {

// One argument, already reduced to one of a few kinds.
struct FormatArg {
  std::variant<int64_t, uint64_t, double, bool, std::string_view, const void*> v;
  // Texts that were made from a failure keep that in mind for %v.
  bool from_error = false;
};

// Owns the temporaries an argument list needs (a failure's message).
template <class T>
FormatArg MakeFormatArg(const T& arg) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return {arg};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return {static_cast<int64_t>(arg)};
  } else if constexpr (std::is_integral_v<D>) {
    return {static_cast<uint64_t>(arg)};
  } else if constexpr (std::is_floating_point_v<D>) {
    return {static_cast<double>(arg)};
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    return {std::string_view(arg.message()), true};
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    // A null C string is shown as a null pointer rather than read.
    if (arg == nullptr) return {static_cast<const void*>(nullptr)};
    return {std::string_view(arg)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string_view(arg)};
  } else if constexpr (std::is_pointer_v<D>) {
    return {static_cast<const void*>(arg)};
  } else {
    static_assert(sizeof(T) == 0, "unsupported log argument type");
  }
}

// Formats `format` with the given arguments.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);
// Appends the formatted text to out (for loggers that reuse a buffer).
void AppendSprintf(std::string& out, std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return SprintfArgs(format, list);
  }
}

// Default text forms of the arguments joined by spaces (for Print/Info/...).
std::string SprintArgs(std::span<const FormatArg> args);
template <class... Args>
std::string Sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string();
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return SprintArgs(list);
  }
}

}  // namespace morra::log
