// The panic channel: every failed internal assertion throws orvek::Panic carrying the assertion's
// exact text. Every Python entry catches it and raises the module's panic exception, so no native
// failure can take the interpreter down.
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "base/numfmt.hpp"

namespace orvek {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes a one-line report (location and message) to standard error, then throws Panic(message).
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

inline void ensure(bool ok, std::string_view message,
                   std::source_location where = std::source_location::current()) {
  if (!ok) panic(message, where);
}

namespace detail {
inline std::string show(double v) { return format_message(v); }
inline std::string show(float v) { return format_message(static_cast<double>(v)); }
template <class T>
  requires std::is_integral_v<T>
std::string show(T v) {
  return std::to_string(v);
}
inline std::string show(std::string_view v) { return std::string(v); }
}  // namespace detail

// The text of a failed equality assertion: the message, then the two values on their own lines.
std::string equality_message(std::string_view message, std::string_view left, std::string_view right);

template <class L, class R>
void ensure_eq(const L& left, const R& right, std::string_view message,
               std::source_location where = std::source_location::current()) {
  if (!(left == right))
    panic(equality_message(message, detail::show(left), detail::show(right)), where);
}

// Bounds check for indexed access where an index could come from outside.
inline void ensure_index(std::size_t index, std::size_t len,
                         std::source_location where = std::source_location::current()) {
  if (index >= len)
    panic("index out of range: the len is " + std::to_string(len) + " but the index is " +
              std::to_string(index),
          where);
}

}  // namespace orvek
