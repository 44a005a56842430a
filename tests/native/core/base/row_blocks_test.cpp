#include "base/row_blocks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_util.hpp"

namespace {

using V = std::vector<double>;

// Rows keep their values and their addresses as blocks are added; a block holds block_rows rows.
TEST(RowBlocks, GrowingMovesNoRow) {
  orvek::RowBlocks store(3, 4);
  std::vector<const double*> where;
  for (int r = 0; r < 10; ++r) {
    store.push_back(V{1.0 * r, 2.0 * r, 3.0 * r});
    where.push_back(store[static_cast<std::size_t>(r)].data());
  }
  ASSERT_EQ(store.size(), 10u);
  for (std::size_t r = 0; r < store.size(); ++r) {
    const double v = static_cast<double>(r);
    EXPECT_EQ(V(store[r].begin(), store[r].end()), (V{v, 2 * v, 3 * v}));
    EXPECT_EQ(store[r].data(), where[r]);
  }
  EXPECT_EQ(store[3].data(), store[0].data() + 9);  // rows 0..3 share the first block

  const std::span<double> fresh = store.append();
  EXPECT_EQ(V(fresh.begin(), fresh.end()), (V{0.0, 0.0, 0.0}));
  EXPECT_EQ(store.size(), 11u);
  EXPECT_PANIC(store.push_back(V{1.0, 2.0}), "row width must match the store");
  EXPECT_EQ(store.size(), 11u);
  EXPECT_EQ(orvek::RowBlocks(2, 0).block_rows(), 1u);
}

}  // namespace
