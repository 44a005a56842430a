// The binding layer's error carriers that need no interpreter: the value checks (validate.*) throw
// them from plain C++, and guarded() turns them into ValueError and TypeError with the same text.
#pragma once

#include <exception>
#include <string>

namespace tamsel::python {

class ValueErrorCarrier : public std::exception {
 public:
  explicit ValueErrorCarrier(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class TypeErrorCarrier : public std::exception {
 public:
  explicit TypeErrorCarrier(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace tamsel::python
