#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/rng.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/hop_fixtures.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "methods/cluster_hopping/hop_masks.hpp"
#include "test_util.hpp"

namespace {

using namespace hop_fixtures;
namespace masks = ch::masks;
using Mask = std::vector<std::uint8_t>;

TEST(HopMasks, CovalentRadii) {
  EXPECT_EQ(masks::covalent_radius(0), 0.0);
  EXPECT_EQ(masks::covalent_radius(1), 0.31);
  EXPECT_EQ(masks::covalent_radius(6), 0.76);
  EXPECT_EQ(masks::covalent_radius(29), 1.32);
  EXPECT_EQ(masks::covalent_radius(79), 1.36);
  EXPECT_EQ(masks::covalent_radius(96), 1.69);
  EXPECT_EQ(masks::covalent_radius(97), 0.0);
}

// A chain of four carbons 1.5 apart (bonded below (0.76 + 0.76) 1.25 = 1.9) and a fifth far
// away.
std::vector<double> carbon_chain() { return {0, 0, 0, 1.5, 0, 0, 3.0, 0, 0, 4.5, 0, 0, 20, 0, 0}; }

TEST(HopMasks, AnchorsGrowAlongBondsByDepth) {
  Config c = Config::for_cluster(5);
  c.species = std::vector<std::uint32_t>(5, 6);
  c.anchors = std::vector<std::size_t>{0};
  const auto x = carbon_chain();
  EXPECT_EQ(masks::hop_mask(c, x), (Mask{0, 1, 1, 1, 1}));
  c.anchor_depth = 2;
  EXPECT_EQ(masks::hop_mask(c, x), (Mask{0, 0, 0, 1, 1}));
  c.anchor_depth = 100;  // growth ends when a round adds nothing
  EXPECT_EQ(masks::hop_mask(c, x), (Mask{0, 0, 0, 0, 1}));
  // Points beyond the species list are never fixed.
  c.species = std::vector<std::uint32_t>(3, 6);
  EXPECT_EQ(masks::hop_mask(c, x), (Mask{0, 0, 0, 1, 1}));
  c.anchors = std::vector<std::size_t>{3};
  EXPECT_PANIC(masks::hop_mask(c, x), "index out of range: the len is 3 but the index is 3");
}

// Bonded means strictly closer than the bond length: an anchor's neighbour exactly at it stays
// movable, one ulp closer it joins the set.
TEST(HopMasks, APairExactlyAtTheBondLengthIsNotBonded) {
  Config c = Config::for_cluster(3);
  c.species = std::vector<std::uint32_t>(3, 6);
  c.anchors = std::vector<std::size_t>{0};
  c.anchor_depth = 1;
  const double bond = (masks::covalent_radius(6) + masks::covalent_radius(6)) * c.bond_factor;
  for (const auto& [d, joins] : {std::pair{bond, false}, std::pair{std::nextafter(bond, 0.0), true}}) {
    const std::vector<double> x{0, 0, 0, d, 0, 0, 20, 0, 0};
    EXPECT_EQ(masks::bonded(x, 0, 1, 6, 6, c.bond_factor), joins) << d;
    EXPECT_EQ(masks::hop_mask(c, x), (Mask{0, joins ? std::uint8_t{0} : std::uint8_t{1}, 1})) << d;
  }
}

TEST(HopMasks, AnchorsWithoutSpeciesGiveWayToTheMobileMask) {
  Config c = Config::for_cluster(5);
  c.anchors = std::vector<std::size_t>{0};
  EXPECT_FALSE(masks::hop_mask(c, carbon_chain()));
  c.mobile_mask = Mask{1, 0, 1, 0, 1};
  EXPECT_EQ(masks::hop_mask(c, carbon_chain()), (Mask{1, 0, 1, 0, 1}));
}

// Molecules are connected components, listed by their smallest point; a molecule that comes
// apart becomes two.
TEST(HopMasks, SplitMoleculeBecomesTwoGroups) {
  Config c = Config::for_cluster(5);
  std::vector<double> x{0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 20, 0, 0};  // neighbours below 1.3
  EXPECT_EQ(masks::molecule_groups(c, x), (ch::moves::Groups{{0, 1, 2, 3}, {4}}));
  x[6] += 5.0;
  x[9] += 5.0;  // points 2 and 3 move away together
  EXPECT_EQ(masks::molecule_groups(c, x), (ch::moves::Groups{{0, 1}, {2, 3}, {4}}));
  // With species the bonds are covalent: 1.5 apart is bonded for carbon.
  c.species = std::vector<std::uint32_t>(5, 6);
  EXPECT_EQ(masks::molecule_groups(c, carbon_chain()), (ch::moves::Groups{{0, 1, 2, 3}, {4}}));
}

double pair_distance(const std::vector<double>& x, std::size_t i, std::size_t j) {
  double sq = 0.0;
  for (std::size_t k = 0; k < 3; ++k) sq += (x[3 * i + k] - x[3 * j + k]) * (x[3 * i + k] - x[3 * j + k]);
  return std::sqrt(sq);
}

// Through the loop: the groups of a hop come from the current state of that hop. The first hop
// lands on the molecule split in two; the next hop's proposal moves the halves apart, each
// rigidly, where the first hop's could only move the whole molecule.
TEST(HopMasks, SplitMoleculeMovesAsTwoGroupsOnTheNextHop) {
  Config c = hops_limited(4, 2);
  c.moves = ch::moves::MoveLibrary::molecular({{0, 1, 2, 3}}, false);
  c.start_radius = 50.0;  // no point is pulled onto the container sphere
  const std::vector<double> line{0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0};
  const std::vector<double> split{0, 0, 0, 1, 0, 0, 7, 0, 0, 8, 0, 0};
  std::vector<std::vector<double>> proposals;  // the input of every screening quench
  const ch::QuenchFn quench = [&](Ledger& l, std::span<const double> x, std::uint64_t limit) {
    l.try_charge();
    if (limit == c.short_quench_iters) proposals.emplace_back(x.begin(), x.end());
    if (proposals.empty()) return Quenched{-1.0, line};  // the first minimum
    if (proposals.size() == 1) return Quenched{-2.0, split};  // downhill: accepted without a draw
    return Quenched{-3.0, std::vector<double>(x.begin(), x.end())};
  };
  Ledger ledger(1000);
  orvek::Rng rng(6);
  const auto r = ch::run_full(c, line, ledger, quench, nullptr, rng);
  ASSERT_EQ(r.hops, 2u);
  ASSERT_EQ(proposals.size(), 2u);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = i + 1; j < 4; ++j)
      EXPECT_NEAR(pair_distance(proposals[0], i, j), pair_distance(line, i, j), 1e-9);
  EXPECT_NEAR(pair_distance(proposals[1], 0, 1), 1.0, 1e-9);
  EXPECT_NEAR(pair_distance(proposals[1], 2, 3), 1.0, 1e-9);
  EXPECT_GT(std::fabs(pair_distance(proposals[1], 1, 2) - 6.0), 1e-6);
}

TEST(HopMasks, MaskedContainerClampsFixedPointsNearTheMovableOnes) {
  std::vector<double> x{0, 0, 0, 1, 1, 1, 50, -50, 0.5};
  masks::contain_masked(x, Mask{1, 1}, 3, 2.0);  // point 2 lies beyond the mask: fixed
  EXPECT_EQ(x, (std::vector<double>{0, 0, 0, 1, 1, 1, 3, -2, 0.5}));
  std::vector<double> none{0, 0, 0, 1, 1, 1};
  EXPECT_PANIC(masks::contain_masked(none, Mask{0, 0}, 2, 2.0), "clamp with crossed or NaN limits");
}

// Through the loop: a mask without a movable point ends the search at the first hop's container.
TEST(HopMasks, LoopWithAMaskOfNoMovablePointFails) {
  Config c = Config::for_cluster(4);
  c.mobile_mask = Mask{0, 0, 0, 0};
  ScriptedQuench q{{-1.0}};
  Ledger ledger(100);
  orvek::Rng rng(1);
  EXPECT_PANIC(ch::run_full(c, start_state(4), ledger, q.fn(), nullptr, rng), "clamp with crossed or NaN limits");
  EXPECT_EQ(q.limits, (std::vector<std::uint64_t>{200}));

  // With one movable point the fixed ones stay in its box and nothing is recentred.
  c.mobile_mask = Mask{1, 0, 0, 0};
  c.max_hops = 5;
  std::vector<std::vector<double>> seen;
  const ch::QuenchFn quench = [&](Ledger& l, std::span<const double> x, std::uint64_t) {
    seen.emplace_back(x.begin(), x.end());
    l.try_charge();
    return Quenched{-1.0, std::vector<double>(x.begin(), x.end())};
  };
  Ledger ledger2(1000);
  orvek::Rng rng2(2);
  ch::run_full(c, start_state(4), ledger2, quench, nullptr, rng2);
  for (std::size_t s = 1; s < seen.size(); ++s)
    for (std::size_t i = 1; i < 4; ++i)
      for (std::size_t k = 0; k < 3; ++k) EXPECT_LE(std::fabs(seen[s][3 * i + k] - seen[s][k]), c.start_radius);
}

}  // namespace
