#include "base/column_blocks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_util.hpp"

namespace {

using V = std::vector<double>;

// Rows read back whole, value by value and column by column across blocks; a block holds
// block_rows rows, one column after another. A row given as its head and its last value is the
// same row.
TEST(ColumnBlocks, RowsAndColumnsReadBackAcrossBlocks) {
  orvek::ColumnBlocks store(3, 4);
  for (int r = 0; r < 10; ++r) {
    if (r % 3 == 1)
      store.push_back(V{1.0 * r, 2.0 * r}, 3.0 * r);
    else
      store.push_back(V{1.0 * r, 2.0 * r, 3.0 * r});
  }
  ASSERT_EQ(store.size(), 10u);
  for (std::size_t r = 0; r < store.size(); ++r) {
    const double v = static_cast<double>(r);
    V row(3);
    store.copy_row(r, row);
    EXPECT_EQ(row, (V{v, 2 * v, 3 * v}));
    EXPECT_EQ(store.at(r, 2), 3 * v);
  }
  V head(2);
  store.copy_row(5, head);
  EXPECT_EQ(head, (V{5.0, 10.0}));
  EXPECT_EQ(store.column(1, 1)[3], 14.0);  // row 7, column 1
  V col(7);
  store.gather(2, 2, 7, col.data());  // rows 2..8 span three blocks
  EXPECT_EQ(col, (V{6, 9, 12, 15, 18, 21, 24}));

  EXPECT_PANIC(store.push_back(V{1.0, 2.0}), "row width must match the store");
  EXPECT_PANIC(store.push_back(V{1.0, 2.0, 3.0}, 4.0), "row width must match the store");
  EXPECT_EQ(store.size(), 10u);
  EXPECT_EQ(orvek::ColumnBlocks(2, 0).block_rows(), 1u);
}

}  // namespace
