// Memory asked for by a size the caller chose. A request that cannot fit the machine ends the
// call at once with MemoryTooLarge (a std::bad_alloc whose text names the argument and the bytes
// asked for), instead of filling memory for seconds and failing without a word. The limit is the
// physical memory, or the process's address-space or data-segment limit when that is lower.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace orvek {

class MemoryTooLarge : public std::bad_alloc {
 public:
  explicit MemoryTooLarge(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The bytes this process can hope to hold: min(physical memory, RLIMIT_AS, RLIMIT_DATA); read
// afresh on every call (limits can change while the process runs). 2^64 - 1 when unknown.
std::uint64_t memory_limit_bytes();

// count * bytes_each (+ extra), saturating at 2^64 - 1.
std::uint64_t bytes_for(std::uint64_t count, std::uint64_t bytes_each, std::uint64_t extra = 0);

// Throws MemoryTooLarge("<argument> = <value> asks for <bytes> bytes of memory, more than the
// <limit> bytes this process can use") when `bytes` exceeds memory_limit_bytes(). A saturated
// `bytes` reads "more than 18446744073709551614 bytes".
void ensure_memory(std::string_view argument, std::uint64_t value, std::uint64_t bytes);

}  // namespace orvek
