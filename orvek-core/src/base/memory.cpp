#include "base/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <limits>

#include "base/numeric.hpp"

namespace orvek {
namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

std::uint64_t soft_limit(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnknown;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::uint64_t physical_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kUnknown;
  return sat_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

}  // namespace

std::uint64_t memory_limit_bytes() {
  std::uint64_t limit = physical_bytes();
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    const std::uint64_t l = soft_limit(resource);
    if (l < limit) limit = l;
  }
  return limit;
}

std::uint64_t bytes_for(std::uint64_t count, std::uint64_t bytes_each, std::uint64_t extra) {
  return sat_add(sat_mul(count, bytes_each), extra);
}

void ensure_memory(std::string_view argument, std::uint64_t value, std::uint64_t bytes) {
  const std::uint64_t limit = memory_limit_bytes();
  if (bytes != kUnknown && bytes <= limit) return;
  const std::string asked = bytes == kUnknown ? "more than " + std::to_string(kUnknown - 1)
                                              : std::to_string(bytes);
  throw MemoryTooLarge(std::string(argument) + " = " + std::to_string(value) + " asks for " +
                       asked + " bytes of memory, more than the " + std::to_string(limit) +
                       " bytes this process can use");
}

}  // namespace orvek
