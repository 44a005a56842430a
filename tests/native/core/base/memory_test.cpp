#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

using orvek::detail::proc_kib_field;

struct FieldCase {
  std::string_view text;
  std::string_view key;
  std::optional<std::uint64_t> bytes;
};

// Lines as /proc/self/status and /proc/meminfo write them: a tab or spaces after the colon, the
// count in kB.
const FieldCase kFieldCases[] = {
    {"Name:\tpython\nVmPeak:\t  400000 kB\nVmSize:\t  386852 kB\nVmData:\t  334988 kB\n", "VmSize",
     386852ull * 1024},
    {"MemTotal:       24000000 kB\nMemFree:        19000000 kB\nMemAvailable:   21000000 kB\n",
     "MemAvailable", 21000000ull * 1024},
    {"VmSize:\t0 kB", "VmSize", 0},                                         // no final newline
    {"VmSizeX:\t5 kB\nVmSize:\t7 kB\n", "VmSize", 7ull * 1024},             // a longer key is another
    {"Name:\tVmSize: 5 kB\n", "VmSize", std::nullopt},                      // only at a line's start
    {"VmData:\t5 kB\n", "VmSize", std::nullopt},                            // absent
    {"VmSize:\t kB\n", "VmSize", std::nullopt},                             // no count
    {"VmSize:\t12 MB\n", "VmSize", std::nullopt},                           // another unit
    {"VmSize:\t99999999999999999999 kB\n", "VmSize", std::nullopt},         // beyond 64 bits
    {"VmSize:\t18014398509481983 kB\n", "VmSize", 18014398509481983ull * 1024},
    {"VmSize:\t18014398509481984 kB\n", "VmSize", ~std::uint64_t{0}},       // bytes saturate
    {"", "VmSize", std::nullopt},
};

TEST(Memory, ReadsKibFieldsOfProcTexts) {
  for (const FieldCase& c : kFieldCases)
    EXPECT_EQ(proc_kib_field(c.text, c.key), c.bytes) << c.text;
}

// The room is never more than the system reports available, and a size beyond it is refused with
// the argument, the value and the bytes asked for.
TEST(Memory, RefusesWhatCannotBeObtained) {
  const orvek::MemoryScope scope;
  const std::uint64_t room = orvek::memory_available_bytes();
  EXPECT_GT(room, 0u);
  EXPECT_NO_THROW(orvek::ensure_memory("n", 3, 24));
  ASSERT_TRUE(orvek::memory_charge().has_value());
  EXPECT_EQ(orvek::memory_charge()->argument, "n");
  try {
    orvek::ensure_memory("n_starts", 5, ~std::uint64_t{0} - 1);
    ADD_FAILURE() << "no MemoryTooLarge";
  } catch (const orvek::MemoryTooLarge& e) {
    const std::string_view text = e.what();
    EXPECT_TRUE(text.starts_with("n_starts = 5 asks for 18446744073709551614 bytes of memory, "
                                 "more than the "))
        << text;
    EXPECT_TRUE(text.ends_with(" bytes this process can use")) << text;
  }
  // The refused size does not take the charge.
  EXPECT_EQ(orvek::memory_charge()->argument, "n");
}

}  // namespace
