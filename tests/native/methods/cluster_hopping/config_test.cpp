#include <gtest/gtest.h>

#include <cmath>

#include "methods/cluster_hopping/chain_biases.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "test_util.hpp"

namespace {

using tamsel::methods::cluster_hopping::ChainBiasSettings;
using tamsel::methods::cluster_hopping::FingerprintKind;
using tamsel::methods::cluster_hopping::build_chain_biases;
using tamsel::methods::cluster_hopping::config::Config;
using tamsel::methods::cluster_hopping::config::chain_bias_settings;
using Kind = tamsel::methods::cluster_hopping::moves::MoveLibrary::Kind;

TEST(ClusterConfig, PresetsDifferExactlyInTheirListedFields) {
  const Config fc = Config::for_cluster(13);
  const Config rec = Config::recommended(13);
  const Config der = Config::derived(13);

  Config expect_rec = fc;
  expect_rec.moves = tamsel::methods::cluster_hopping::moves::MoveLibrary(Kind::Burst);
  expect_rec.revisits = 20.0;
  expect_rec.allocate_moves = true;
  expect_rec.basin_calibration = true;
  expect_rec.activate_on_stall = true;
  expect_rec.symmetrise_on_stall = true;
  expect_rec.depth_reward = true;
  expect_rec.tabu_on_stall = true;
  expect_rec.same_basin_skip = true;
  EXPECT_EQ(rec, expect_rec);

  Config expect_der = rec;
  expect_der.budget_window = true;
  expect_der.cost_screen = true;
  expect_der.bayes_threshold = 7.0 / 15.0;
  EXPECT_EQ(der, expect_der);

  for (const Config* c : {&fc, &rec, &der}) {
    EXPECT_EQ(c->n_points, 13u);
    EXPECT_DOUBLE_EQ(c->start_radius, 0.9 * std::cbrt(13.0));
  }
}

TEST(ClusterConfig, BaselineValues) {
  const Config c = Config::for_cluster(2);
  EXPECT_EQ(c.moves.kind(), Kind::Standard);
  EXPECT_FALSE(c.max_hops || c.species || c.mobile_mask || c.anchors);
  EXPECT_EQ(c.bayes_threshold, 0.05);
  EXPECT_EQ(c.revisits, 4.0);
  EXPECT_EQ(c.short_quench_iters, 25u);
  EXPECT_EQ(c.quench_iters, 200u);
  EXPECT_EQ(c.quench_grad_tol, 0.001);
  EXPECT_EQ(c.watch_min_trace, 4u);
  EXPECT_EQ(c.watch_z, 2.0);
  EXPECT_EQ(c.start_min_dist, 0.85);
  EXPECT_TRUE(c.soap_moves);
  EXPECT_FALSE(c.quench_watch || c.quench_watch_shadow || c.shape_keying || c.budget_window);
  EXPECT_EQ(c.fingerprint, FingerprintKind::SortedPairs);
  EXPECT_DOUBLE_EQ(c.start_radius, 0.9 * std::cbrt(2.0));
}

TEST(ClusterConfig, DerivedThresholdIsSevenFifteenths) {
  EXPECT_EQ(Config::derived(5).bayes_threshold, 0.4666666666666667);
  EXPECT_EQ(Config::recommended(5).bayes_threshold, 0.05);
}

TEST(ClusterConfig, NotValidatedAtConstruction) {
  const Config c = Config::for_cluster(0);
  EXPECT_EQ(c.n_points, 0u);
  EXPECT_EQ(c.start_radius, 0.0);
}

TEST(ClusterConfig, ChainBiasSettingsFollowTheConfig) {
  Config c = Config::recommended(7);
  c.w0 = 0.5;
  c.gamma = 3.0;
  c.merge_radius = 0.2;
  c.temperature = 1.5;
  c.temperature_ratio = 2.0;
  c.scale_chain_w0 = true;
  c.fingerprint = FingerprintKind::PairEnergies;
  const ChainBiasSettings s = chain_bias_settings(c);
  EXPECT_EQ(s.n_points, 7u);
  EXPECT_EQ(s.w0, 0.5);
  EXPECT_EQ(s.gamma, 3.0);
  EXPECT_EQ(s.merge_radius, 0.2);
  EXPECT_EQ(s.temperature, 1.5);
  EXPECT_EQ(s.temperature_ratio, 2.0);
  EXPECT_TRUE(s.scale_chain_w0);
  EXPECT_EQ(s.fingerprint, 2);
  EXPECT_FALSE(s.raw_chain_fingerprint);

  const auto biases = build_chain_biases(s, 2);
  ASSERT_EQ(biases.size(), 2u);
  EXPECT_EQ(biases[0].w0(), 0.25);
  EXPECT_EQ(biases[1].w0(), 0.5);
}

TEST(ClusterConfig, ChainBiasChecksSeeTheConfigValues) {
  Config c = Config::for_cluster(4);
  c.gamma = 1.0;
  EXPECT_PANIC(build_chain_biases(chain_bias_settings(c), 1), "gamma must be > 1");
  c = Config::for_cluster(4);
  c.merge_radius = std::nan("");
  EXPECT_PANIC(build_chain_biases(chain_bias_settings(c), 1), "merge_radius must be > 0");
}

}  // namespace
