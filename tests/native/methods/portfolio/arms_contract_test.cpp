// What every arm of this group owes the scheduler: the same seed gives the same pulls, a pull
// never spends beyond its slice, and the state an arm keeps never holds a NaN or +inf value once
// a finite one was seen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arm_pull_harness.hpp"
#include "engine/movekernel.hpp"
#include "methods/portfolio/arms_paths.hpp"
#include "methods/portfolio/arms_population.hpp"
#include "methods/portfolio/arms_sampling.hpp"
#include "methods/portfolio/arms_subspace.hpp"

namespace {

namespace pf = tamsel::methods::portfolio;
using arm_pull::ArmFn;
using arm_pull::Grad;
using arm_pull::Harness;
using arm_pull::V;
using test_objectives::FnObjective;

struct ArmCase {
  const char* name;
  ArmFn fn;
};

// NaN on one side of the box, +inf on a strip of the other, a rugged bowl elsewhere.
double rugged(const V& x) {
  if (x[0] > 2.0) return std::numeric_limits<double>::quiet_NaN();
  if (x[1] > 2.0) return std::numeric_limits<double>::infinity();
  double s = 0.0;
  for (double v : x) s += v * v - std::cos(3.0 * v);
  return s;
}

V rugged_grad(const V& x) {
  V g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * x[i] + 3.0 * std::sin(3.0 * x[i]);
  return g;
}

std::unique_ptr<Harness> rugged_run(std::uint64_t seed) {
  return std::make_unique<Harness>(arm_pull::cube(9, -3.0, 3.0), 1000000, rugged, rugged_grad, seed);
}

const std::vector<std::uint64_t> kSlices = {40, 64, 100, 13, 200, 9, 300, 64};

// Pulls the arm once per slice, checking after each pull that it spent at most its slice.
void pull_all(Harness& run, ArmFn arm) {
  for (const std::uint64_t slice : kSlices) {
    const std::uint64_t before = run.ledger.used();
    run.pull(arm, slice);
    EXPECT_LE(run.ledger.used() - before, slice) << "slice " << slice;
  }
}

class EveryArm : public ::testing::TestWithParam<ArmCase> {};

TEST_P(EveryArm, SameSeedSamePullsWithinTheSlices) {
  const ArmFn arm = GetParam().fn;
  auto a = rugged_run(31);
  auto b = rugged_run(31);
  auto other = rugged_run(32);
  pull_all(*a, arm);
  pull_all(*b, arm);
  pull_all(*other, arm);

  EXPECT_FALSE(a->f.calls.empty());
  EXPECT_EQ(a->f.calls, b->f.calls);
  EXPECT_EQ(a->g.calls, b->g.calls);
  EXPECT_NE(a->f.calls, other->f.calls);
  EXPECT_EQ(a->ledger.best(), b->ledger.best());
  EXPECT_EQ(a->states.variant_chain, b->states.variant_chain);
  EXPECT_EQ(a->states.variant_epoch, b->states.variant_epoch);
  EXPECT_EQ(a->states.cooling_pulls, b->states.cooling_pulls);
  EXPECT_EQ(a->states.deferred_credit, b->states.deferred_credit);
  EXPECT_EQ(a->states.am_chain.has_value(), b->states.am_chain.has_value());
  if (a->states.am_chain && b->states.am_chain) {
    EXPECT_EQ(a->states.am_chain->x, b->states.am_chain->x);
    EXPECT_EQ(a->states.am_chain->log_scale, b->states.am_chain->log_scale);
    EXPECT_EQ(a->states.am_chain->b_hat, b->states.am_chain->b_hat);
  }
  EXPECT_EQ(a->states.metad_bias.has_value(), b->states.metad_bias.has_value());
  if (a->states.metad_bias && b->states.metad_bias) {
    EXPECT_EQ(a->states.metad_bias->grid().data(), b->states.metad_bias->grid().data());
  }
  EXPECT_EQ(a->rng.next_u64(), b->rng.next_u64());
}

TEST_P(EveryArm, KeptValuesStayFinite) {
  auto run = rugged_run(77);
  pull_all(*run, GetParam().fn);
  EXPECT_TRUE(std::isfinite(run->ledger.best()));
  if (run->states.variant_chain) {
    EXPECT_TRUE(std::isfinite(run->states.variant_chain->second));
    EXPECT_EQ(run->states.variant_chain->second, rugged(tamsel::movekernel::reflect_into_box(run->states.variant_chain->first, run->f.box)))
        << "the kept value belongs to the kept point";
  }
  if (run->states.am_chain) {
    EXPECT_TRUE(std::isfinite(run->states.am_chain->f_cur));
    EXPECT_EQ(run->states.am_chain->f_cur, rugged(run->states.am_chain->x));
  }
  if (run->states.metad_bias) {
    for (double v : run->states.metad_bias->grid().data()) EXPECT_TRUE(std::isfinite(v));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ArmsEightToFifteen, EveryArm,
    ::testing::Values(ArmCase{"variant", &pf::run_variant_arm<FnObjective, Grad>},
                      ArmCase{"pt", &pf::run_pt_arm<FnObjective, Grad>},
                      ArmCase{"hmc", &pf::run_hmc_arm<FnObjective, Grad>},
                      ArmCase{"reduced", &pf::run_reduced_arm<FnObjective, Grad>},
                      ArmCase{"metad", &pf::run_metad_arm<FnObjective, Grad>},
                      ArmCase{"tps", &pf::run_tps_arm<FnObjective, Grad>},
                      ArmCase{"am_sa", &pf::run_am_sa_arm<FnObjective, Grad>},
                      ArmCase{"dmc_pop", &pf::run_dmc_pop_arm<FnObjective, Grad>}),
    [](const ::testing::TestParamInfo<ArmCase>& info) { return std::string(info.param.name); });

}  // namespace
