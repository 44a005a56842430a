#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/rng.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/hop_chains.hpp"
#include "methods/cluster_hopping/hop_fixtures.hpp"
#include "methods/cluster_hopping/hop_loop.hpp"
#include "test_util.hpp"

namespace {

using namespace hop_fixtures;
using ch::HopChains;
using ch::HopIo;
using ch::RunningChain;

Config chains(std::uint64_t m, std::uint64_t swap_interval) {
  Config c = Config::for_cluster(4);
  c.n_chains = m;
  c.swap_interval = swap_interval;
  return c;
}

RunningChain chain_at(const Config& c, std::vector<double> x, double energy) {
  RunningChain chain;
  chain.fp = ch::ClusterFingerprint::for_config(c).describe(x);
  chain.state = std::move(x);
  chain.energy = energy;
  return chain;
}

TEST(HopChains, LadderAndBiasHeights) {
  Config c = chains(3, 50);
  c.scale_chain_w0 = true;
  const HopChains h(c);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.temperatures()[0], 0.8);
  EXPECT_DOUBLE_EQ(h.temperatures()[1], 0.8 * 2.0);
  EXPECT_DOUBLE_EQ(h.temperatures()[2], 0.8 * 4.0);
  EXPECT_DOUBLE_EQ(h.biases()[0].w0(), 0.25 / 4.0);
  EXPECT_DOUBLE_EQ(h.biases()[2].w0(), 0.25);
  const Config zero = chains(0, 50);
  EXPECT_EQ(HopChains(zero).size(), 1u);  // 0 chains count as 1
}

// One chain never turns; two chains alternate every swap_interval hops, one offer each.
TEST(HopChains, OneChainNeverSwapsAndTwoAlternate) {
  const Config one = chains(1, 2);
  HopChains single(one);
  RunningChain a = chain_at(one, start_state(4, 1), -3.0);
  orvek::Rng rng(1), replay(1);
  const auto fp = ch::ClusterFingerprint::for_config(one);
  for (int hop = 0; hop < 10; ++hop) EXPECT_FALSE(single.turn(a, fp, rng));
  EXPECT_EQ(single.swap_attempts(), 0u);
  EXPECT_EQ(rng.next_u64(), replay.next_u64());

  const Config two = chains(2, 3);
  HopChains pair(two);
  Ledger ledger(1000);
  ScriptedQuench q{{-2.0}};
  const ch::QuenchFn quench = q.fn();
  HopIo io{ledger, quench, nullptr, rng};
  pair.start(io, start_state(4, 1));
  RunningChain run = chain_at(two, start_state(4, 1), -3.0);
  std::vector<std::size_t> running;
  for (int hop = 0; hop < 12; ++hop) {
    const bool turned = pair.turn(run, fp, rng);
    EXPECT_EQ(turned, hop % 3 == 2);
    running.push_back(pair.running());
  }
  EXPECT_EQ(running, (std::vector<std::size_t>{0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0}));
  EXPECT_EQ(pair.swap_attempts(), 4u);
}

// A swap exchanges the chains' minima; each bias stays with its chain. The hottest chain
// judges the colder minimum by its own, empty bias.
TEST(HopChains, SwapExchangesStatesNotBiases) {
  const Config c = chains(2, 1);
  HopChains h(c);
  Ledger ledger(1000);
  ScriptedQuench q{{-1.0}};
  const ch::QuenchFn quench = q.fn();
  orvek::Rng rng(2);
  HopIo io{ledger, quench, nullptr, rng};
  h.start(io, start_state(4, 1));
  const std::vector<double> second = h.slots()[1].state;
  ASSERT_EQ(h.slots()[1].energy, -1.0);
  const auto fp = ch::ClusterFingerprint::for_config(c);
  // Chain 0 runs at -3 with a filled bias; chain 1 sits at -1.
  auto x = start_state(4, 9);
  for (double& v : x) v *= 2.0;  // pair distances far from those of chain 1's minimum
  RunningChain run = chain_at(c, x, -3.0);
  const std::vector<double> first = run.state;
  for (int k = 0; k < 20; ++k) h.bias().deposit(run.fp, 1e12);  // V0 = 20 w0 = 5 at x0
  const std::size_t basins0 = h.biases()[0].n_basins();
  // L = [(-3 + 5) - (-1)] / 0.8 + [-1 - (-3)] / 3.2 > 0: the swap is certain.
  ASSERT_TRUE(h.turn(run, fp, rng));
  EXPECT_EQ(h.swaps(), 1u);
  EXPECT_EQ(h.running(), 1u);
  EXPECT_EQ(run.state, first);  // chain 1 now holds chain 0's minimum and runs it
  EXPECT_EQ(run.energy, -3.0);
  EXPECT_EQ(h.slots()[0].state, second);
  EXPECT_EQ(h.slots()[0].energy, -1.0);
  EXPECT_EQ(h.biases()[0].n_basins(), basins0);
  EXPECT_EQ(h.biases()[1].n_basins(), 0u);
  const auto rows = h.rows(run);
  EXPECT_EQ(rows[0].energy, -1.0);
  EXPECT_EQ(rows[1].energy, -3.0);
  EXPECT_EQ(rows[0].basins, basins0);
}

// The second offer, from the hot chain 1 (at minimum B, T = 3.2) to the cold chain 0 (at A,
// T = 0.8), with both biases filled: each chain judges both minima by its own bias,
// L = [H1(B) - H1(A)] / 3.2 + [H0(A) - H0(B)] / 0.8 with Hk = E + Vk, and swaps when L >= 0.
// Each case lies far from the draw (L >= 0 or L <= -20), and judging by one bias for both
// chains, by the other chain's bias, at the other chain's temperature or without the biases
// turns the verdict of at least one of them.
struct SwapCase {
  const char* name;
  double e1;            // energy of B; A sits at -100
  int v1_b, v1_a;       // deposits of chain 1's bias at B and at A
  int v0_a, v0_b;       // deposits of chain 0's bias at A and at B
  bool swaps;
};

class HopChainsSwapTest : public ::testing::TestWithParam<SwapCase> {};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

TEST_P(HopChainsSwapTest, EachChainJudgesBothMinimaByItsOwnBias) {
  const SwapCase k = GetParam();
  const Config c = chains(2, 1);
  HopChains h(c);
  Ledger ledger(1000);
  ScriptedQuench q{{0.0}};
  const ch::QuenchFn quench = q.fn();
  orvek::Rng rng(6);
  HopIo io{ledger, quench, nullptr, rng};
  h.start(io, start_state(4, 1));
  const auto fp = ch::ClusterFingerprint::for_config(c);
  auto a = start_state(4, 9);
  for (double& v : a) v *= 2.0;
  const std::vector<double> b = h.slots()[1].state;
  const std::vector<double> fa = fp.describe(a), fb = fp.describe(b);
  auto fill = [&](int at_a, int at_b) {
    for (int n = 0; n < at_a; ++n) h.bias().deposit(fa, 1e12);  // 0.25 each
    for (int n = 0; n < at_b; ++n) h.bias().deposit(fb, 1e12);
  };

  // Chain 0 runs at A, far below B: the first offer cannot pass, and chain 1 takes over at B.
  fill(k.v0_a, k.v0_b);
  RunningChain run = chain_at(c, a, -100.0);
  ASSERT_TRUE(h.turn(run, fp, rng));
  ASSERT_EQ(h.swaps(), 0u);
  ASSERT_EQ(run.state, b);
  fill(k.v1_a, k.v1_b);
  run.energy = k.e1;

  const auto& v0 = h.biases()[0];
  const auto& v1 = h.biases()[1];
  const double l = ((k.e1 + v1.potential(fb)) - (-100.0 + v1.potential(fa))) / 3.2 +
                   ((-100.0 + v0.potential(fa)) - (k.e1 + v0.potential(fb))) / 0.8;
  ASSERT_TRUE(l >= 0.0 || l <= -20.0) << l;
  ASSERT_EQ(l >= 0.0, k.swaps);
  ASSERT_TRUE(h.turn(run, fp, rng));
  EXPECT_EQ(h.swap_attempts(), 2u);
  EXPECT_EQ(h.swaps(), k.swaps ? 1u : 0u);
  EXPECT_EQ(h.running(), 0u);
  EXPECT_EQ(run.state, k.swaps ? b : a);  // chain 0 runs on
}

INSTANTIATE_TEST_SUITE_P(
    HopChains, HopChainsSwapTest,
    ::testing::Values(SwapCase{"cold_bias_fills_its_minimum", -60.0, 0, 0, 160, 0, true},
                      SwapCase{"each_bias_fills_the_other_minimum", -140.0, 0, 160, 0, 160, false},
                      SwapCase{"hot_bias_fills_its_own_minimum", -90.0, 160, 40, 0, 80, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The starts of the extra chains are offered as the best only when eligible.
TEST(HopChains, StartsOfferTheirMinimaAsTheBestOnlyWhenEligible) {
  for (const double component : {0.0, 1.0}) {
    const Config c = chains(3, 50);
    HopChains h(c);
    Ledger ledger(1000);
    ScriptedQuench q{{-5.0, -7.0}};
    const ch::QuenchFn quench = q.fn();
    const auto gradient = fixed_gradient(component);
    orvek::Rng rng(3);
    HopIo io{ledger, quench, &gradient, rng};
    h.start(io, start_state(4, 1));
    EXPECT_EQ(q.limits, (std::vector<std::uint64_t>{200, 200}));
    EXPECT_EQ(h.slots()[1].energy, -5.0);
    EXPECT_EQ(h.slots()[2].energy, -7.0);
    EXPECT_EQ(ledger.best, component == 0.0 ? -7.0 : kInf);
  }
}

// Through the loop: two chains turn every swap_interval hops.
TEST(HopChains, LoopTurnsBetweenChains) {
  Config c = chains(2, 5);
  c.max_hops = 20;
  RealQuench rq(c);
  Ledger ledger(100000);
  orvek::Rng rng(4);
  const auto r = ch::run_full(c, start_state(4, 1), ledger, rq.quench, &rq.gradient, rng);
  EXPECT_EQ(r.hops, 20u);
  EXPECT_EQ(r.swap_attempts, 4u);
  ASSERT_EQ(r.chain_rows.size(), 2u);
  EXPECT_DOUBLE_EQ(r.chain_rows[1].temperature, 3.2);
  for (const auto& row : r.chain_rows) EXPECT_NEAR(row.energy, -6.0, 1e-6);  // the tetrahedron
}

}  // namespace
