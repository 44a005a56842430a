#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "methods/cluster_hopping/neighbors.hpp"
#include "test_util.hpp"

using tamsel::methods::cluster_hopping::neighbors::NeighborTable;
using V = std::vector<double>;
using Lists = std::vector<std::vector<std::size_t>>;

TEST(NeighborTable, ChainListsAreAscendingAndSymmetric) {
  // Points on a line at 0, 1, 2.2, 2.5 with cutoff 1.3: 0-1, 1-2 (1.2), 2-3 (0.3), 1-3 (1.5 no).
  const V x{0, 0, 0, 1, 0, 0, 2.2, 0, 0, 2.5, 0, 0};
  const NeighborTable t = NeighborTable::build(x, 4, 1.3);
  EXPECT_EQ(t.lists, (Lists{{1}, {0, 2}, {1, 3}, {2}}));
  EXPECT_DOUBLE_EQ(t.cutoff_sq, 1.3 * 1.3);
}

TEST(NeighborTable, MatchesAllPairsOnARandomCloud) {
  orvek::Rng rng(7);
  const std::size_t n = 30;
  V x(3 * n);
  for (double& v : x) v = 3.0 * orvek::uniform01(rng);
  const NeighborTable t = NeighborTable::build(x, n, 1.3);
  ASSERT_EQ(t.lists.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::size_t> want;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      double d2 = 0;
      for (int k = 0; k < 3; ++k) d2 += (x[3 * i + k] - x[3 * j + k]) * (x[3 * i + k] - x[3 * j + k]);
      if (d2 < 1.69) want.push_back(j);
    }
    EXPECT_EQ(t.lists[i], want) << "point " << i;
  }
}

TEST(NeighborTable, EdgeCases) {
  // Exactly at the cutoff: not neighbours (1.5^2 is exact in binary).
  EXPECT_EQ(NeighborTable::build(V{0, 0, 0, 0, 1.5, 0}, 2, 1.5).lists, (Lists{{}, {}}));
  EXPECT_TRUE(NeighborTable::build(V{}, 0, 1.3).lists.empty());
  EXPECT_EQ(NeighborTable::build(V{1, 2, 3}, 1, 1.3).lists, (Lists{{}}));
  // A zero cutoff gives nothing, even for coincident points.
  EXPECT_EQ(NeighborTable::build(V{1, 1, 1, 1, 1, 1}, 2, 0.0).lists, (Lists{{}, {}}));
  // Only the square of the cutoff is used.
  const NeighborTable neg = NeighborTable::build(V{0, 0, 0, 1, 0, 0}, 2, -1.3);
  EXPECT_EQ(neg.lists, (Lists{{1}, {0}}));
  EXPECT_DOUBLE_EQ(neg.cutoff_sq, 1.69);
  // NaN coordinates or a NaN cutoff never make neighbours.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(NeighborTable::build(V{0, 0, 0, nan, 0, 0}, 2, 1.3).lists, (Lists{{}, {}}));
  EXPECT_EQ(NeighborTable::build(V{0, 0, 0, 0, 0, 0}, 2, nan).lists, (Lists{{}, {}}));
  // Points past n are ignored.
  EXPECT_EQ(NeighborTable::build(V{0, 0, 0, 1, 0, 0, 0.5, 0, 0}, 2, 1.3).lists, (Lists{{1}, {0}}));
}

TEST(NeighborTable, ShortStatePanics) {
  EXPECT_PANIC(NeighborTable::build(V{0, 0, 0, 1, 0}, 2, 1.3),
               "index out of range: the len is 5 but the index is 5");
  EXPECT_PANIC(NeighborTable::build(V{}, 1, 1.3), "index out of range: the len is 0 but the index is 2");
}
