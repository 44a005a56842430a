#include "base/column_blocks.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "test_util.hpp"

namespace {

using V = std::vector<double>;

// Values c of rows [0, count) as the runs give them.
V column_by_runs(const orvek::ColumnBlocks& store, std::size_t c, std::size_t count) {
  V out;
  double spill[orvek::ColumnBlocks::kMaxTileRows];
  store.for_each_run(count, [&](std::size_t first, std::size_t m) {
    EXPECT_EQ(first, out.size());
    const double* xs = store.column_run(c, first, m, spill);
    out.insert(out.end(), xs, xs + m);
  });
  return out;
}

// Rows read back whole, value by value and column by column across blocks; a block holds
// block_rows rows, one column after another. A row given as its head and its last value is the
// same row. The same with and without a tile.
TEST(ColumnBlocks, RowsAndColumnsReadBackAcrossBlocks) {
  for (const std::size_t tile : {0, 3}) {
    orvek::ColumnBlocks store(3, 4, tile);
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
    double spill[orvek::ColumnBlocks::kMaxTileRows];
    EXPECT_EQ(store.column_run(1, 4, 4, spill)[3], 14.0);  // row 7, column 1, in place
    V col(7);
    store.gather(2, 2, 7, col.data());  // rows 2..8 span three blocks
    EXPECT_EQ(col, (V{6, 9, 12, 15, 18, 21, 24}));

    EXPECT_PANIC(store.push_back(V{1.0, 2.0}), "row width must match the store");
    EXPECT_PANIC(store.push_back(V{1.0, 2.0, 3.0}, 4.0), "row width must match the store");
    EXPECT_EQ(store.size(), 10u);
    EXPECT_EQ(column_by_runs(store, 0, 10), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  EXPECT_EQ(orvek::ColumnBlocks(2, 0).block_rows(), 1u);
}

// A tile holds at least two rows, at most kMaxTileRows and never more than a block.
TEST(ColumnBlocks, TileRowsAreCut) {
  struct Case {
    std::size_t block_rows, tile_rows, held;
  };
  for (const Case& c : {Case{10, 0, 0}, Case{10, 1, 0}, Case{10, 2, 2}, Case{4, 9, 4},
                        Case{1, 9, 0}, Case{0, 9, 0}, Case{1000, 1000, 32}})
    EXPECT_EQ(orvek::ColumnBlocks(3, c.block_rows, c.tile_rows).tile_rows(), c.held)
        << c.block_rows << " " << c.tile_rows;
}

struct Shape {
  std::size_t width, block_rows, tile_rows, rows;
};
void PrintTo(const Shape& s, std::ostream* os) {
  *os << "width " << s.width << ", blocks of " << s.block_rows << ", tile " << s.tile_rows << ", "
      << s.rows << " rows";
}

class ColumnBlocksReaders : public ::testing::TestWithParam<Shape> {};

// After every row appended, every reader sees every row, those still in the tile among them:
// value by value, whole rows and their heads, columns gathered over any range (across the
// boundary between the rows in their block and those in the tile too), and columns by runs, each
// run within one block and either in place or in the tile.
TEST_P(ColumnBlocksReaders, SeeEveryRowAfterEveryAppend) {
  const Shape s = GetParam();
  const auto value = [](std::size_t r, std::size_t c) {
    return static_cast<double>(r) * 1000.0 + static_cast<double>(c) + 0.5;
  };
  orvek::ColumnBlocks store(s.width, s.block_rows, s.tile_rows);
  const std::size_t per_block = store.block_rows();
  V row(s.width);
  for (std::size_t n = 1; n <= s.rows; ++n) {
    for (std::size_t c = 0; c < s.width; ++c) row[c] = value(n - 1, c);
    if (n % 2 == 0)
      store.push_back(row);
    else
      store.push_back(std::span<const double>(row).first(s.width - 1), row.back());
    ASSERT_EQ(store.size(), n);
    for (std::size_t r = 0; r < n; ++r) {
      V want(s.width);
      for (std::size_t c = 0; c < s.width; ++c) want[c] = value(r, c);
      V got(s.width);
      store.copy_row(r, got);
      ASSERT_EQ(got, want) << "row " << r << " of " << n;
      V head((s.width + 1) / 2);
      store.copy_row(r, head);
      ASSERT_EQ(head, V(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(head.size())));
      for (std::size_t c = 0; c < s.width; ++c) ASSERT_EQ(store.at(r, c), value(r, c));
    }
    for (const std::size_t c : {std::size_t{0}, s.width / 2, s.width - 1}) {
      V want(n);
      for (std::size_t r = 0; r < n; ++r) want[r] = value(r, c);
      ASSERT_EQ(column_by_runs(store, c, n), want) << "column " << c << " of " << n << " rows";
      // A prefix of the rows by runs, and every range gathered that ends at the last row or
      // starts at the first.
      ASSERT_EQ(column_by_runs(store, c, n - 1), V(want.begin(), want.end() - 1));
      for (std::size_t first = 0; first < n; ++first) {
        V got(n - first);
        store.gather(c, first, n - first, got.data());
        ASSERT_EQ(got, V(want.begin() + static_cast<std::ptrdiff_t>(first), want.end()));
        V lead(n - first);
        store.gather(c, 0, n - first, lead.data());
        ASSERT_EQ(lead, V(want.begin(), want.end() - static_cast<std::ptrdiff_t>(first)));
      }
    }
    std::size_t expect_first = 0;
    store.for_each_run(n, [&](std::size_t first, std::size_t m) {
      EXPECT_EQ(first, expect_first);
      EXPECT_GE(m, 1u);
      EXPECT_LE(m, per_block);
      EXPECT_EQ(first / per_block, (first + m - 1) / per_block) << "a run across blocks";
      expect_first = first + m;
    });
    EXPECT_EQ(expect_first, n);
  }
}

// Widths 1 and large; blocks of one row, of fewer rows than the tile asks, of a multiple of the
// tile and not; tiles of two rows, of several, of the most and none.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ColumnBlocksReaders,
    ::testing::Values(Shape{1, 7, 3, 30}, Shape{1, 1, 4, 5}, Shape{1, 4, 4, 13},
                      Shape{3, 5, 2, 23}, Shape{3, 6, 3, 25}, Shape{300, 10, 4, 33},
                      Shape{300, 3, 8, 10}, Shape{257, 40, 32, 90}, Shape{2, 100, 32, 70},
                      Shape{300, 10, 0, 25}));

}  // namespace
