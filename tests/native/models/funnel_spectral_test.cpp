#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "models/funnel_spectral.hpp"

using tamsel::funnel_spectral::FunnelSpectrum;
using tamsel::funnel_spectral::Partition;
using tamsel::spectral::EmbeddingFailure;

namespace {

// Two triangles {a0, a1, a2} and {b0, b1, b2} with weight 10 inside, joined by a2 - b0 with weight 1.
void two_triangles(FunnelSpectrum& f, const std::size_t (&a)[3], const std::size_t (&b)[3]) {
  for (const auto* t : {&a, &b})
    for (int i = 0; i < 3; ++i)
      for (int j = i + 1; j < 3; ++j)
        for (int rep = 0; rep < 10; ++rep) f.graph.record((*t)[i], (*t)[j], 1.0);
  f.graph.record(b[0], a[2], 1.0);
}

}  // namespace

TEST(FunnelSpectrum, TooFewActiveBasinsIsCountedAndResets) {
  FunnelSpectrum f;
  f.graph.record(0, 1, 1.0);
  f.graph.record(4, 4, 1.0);
  f.since_split = 7;
  const auto r = f.split();
  ASSERT_TRUE(std::holds_alternative<EmbeddingFailure>(r));
  EXPECT_EQ(std::get<EmbeddingFailure>(r), EmbeddingFailure::too_few_nodes(2));
  EXPECT_EQ(f.failures, 1u);
  EXPECT_EQ(f.splits, 0u);
  EXPECT_EQ(f.since_split, 0u);

  const auto empty = FunnelSpectrum{}.split();
  EXPECT_EQ(std::get<EmbeddingFailure>(empty), EmbeddingFailure::too_few_nodes(0));
}

TEST(FunnelSpectrum, TwoTrianglesSplitApart) {
  FunnelSpectrum f;
  // Ids not in order, with a self-only basin (8) that must stay out of the partition.
  two_triangles(f, {3, 0, 5}, {1, 6, 2});
  f.graph.record(8, 8, 1.0);
  f.since_split = 61;
  const auto before = f.graph.edges();
  const auto r = f.split();
  ASSERT_TRUE(std::holds_alternative<Partition>(r));
  const Partition& p = std::get<Partition>(r);
  EXPECT_EQ(p.nodes, (std::vector<std::size_t>{0, 1, 2, 3, 5, 6}));
  ASSERT_EQ(p.side.size(), 6u);
  // Positions of the ids in `nodes`: {3, 0, 5} -> 3, 0, 4 and {1, 6, 2} -> 1, 5, 2.
  EXPECT_EQ(p.side[3], p.side[0]);
  EXPECT_EQ(p.side[0], p.side[4]);
  EXPECT_EQ(p.side[1], p.side[5]);
  EXPECT_EQ(p.side[5], p.side[2]);
  EXPECT_NE(p.side[0], p.side[1]);
  EXPECT_NEAR(p.gap, 0.0314065796, 1e-9);
  EXPECT_EQ(f.splits, 1u);
  EXPECT_EQ(f.failures, 0u);
  EXPECT_EQ(f.since_split, 0u);
  EXPECT_EQ(f.graph.edges(), before);
  EXPECT_EQ(f.graph.n_nodes(), 7u);
}

// Path 0 - 1 - 2: the ends are split apart, the gap is lambda_2 = 1; a second split of the same
// graph gives the same partition.
TEST(FunnelSpectrum, PathEndsFallOnOppositeSides) {
  FunnelSpectrum f;
  f.graph.record(0, 1, 1.0);
  f.graph.record(1, 2, 1.0);
  const Partition p = std::get<Partition>(f.split());
  EXPECT_NEAR(p.gap, 1.0, 1e-14);
  EXPECT_NE(p.side[0], p.side[2]);
  const Partition again = std::get<Partition>(f.split());
  EXPECT_EQ(again.side, p.side);
  EXPECT_EQ(again.gap, p.gap);
  EXPECT_EQ(f.splits, 2u);
}
