#include "methods/portfolio/arm_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"

namespace {

using tamsel::methods::portfolio::ArmCall;
using tamsel::methods::portfolio::ArmStates;
using tamsel::methods::portfolio::begin_arm_call;
using tamsel::methods::portfolio::GsaState;
using tamsel::methods::portfolio::HopState;
using V = std::vector<double>;

TEST(ArmStates, StartsEmpty) {
  const ArmStates s;
  EXPECT_FALSE(s.hop || s.pilot || s.noise_sigma || s.de || s.gsa || s.metad_bias ||
               s.variant_chain || s.am_chain);
  EXPECT_TRUE(s.basins.entries.empty());
  EXPECT_EQ(s.basins.registrations, 0u);
  EXPECT_EQ(s.cooling_pulls, 0u);
  EXPECT_EQ(s.call_counter, 0u);
  EXPECT_EQ(s.variant_epoch, 0u);
  EXPECT_FALSE(s.probe_favours_hop);
  EXPECT_FALSE(s.deferred_credit);

  const HopState hop;
  EXPECT_FALSE(hop.point.has_value());
  EXPECT_EQ(hop.step, 0.25);
  EXPECT_EQ(hop.value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(hop.pulls, 0u);
  const GsaState gsa;
  EXPECT_EQ(gsa.t_init, 5230.0);
  EXPECT_EQ(gsa.sweep, 0u);
  EXPECT_EQ(gsa.accept_divisor, 0u);
}

TEST(BeginArmCall, TheKthCallXorsOneDrawWithK) {
  const orvek::Bounds box(V{0.0, -1.0}, V{1.0, 2.0}, 1e-9);
  ArmStates s;
  orvek::Rng rng(42), twin(42);
  for (std::uint64_t k = 1; k <= 20; ++k) {
    const ArmCall call = begin_arm_call(box, s, rng);
    EXPECT_EQ(s.call_counter, k);
    EXPECT_EQ(call.seed, twin.next_u64() ^ k);
  }
  // Exactly one draw per call: the streams are still in step.
  EXPECT_EQ(rng.next_u64(), twin.next_u64());

  // The same seed gives the same call seeds, whichever generator a phase passes in.
  ArmStates a, b;
  orvek::Rng ra(7), rb(7), other(99);
  begin_arm_call(box, a, other);
  begin_arm_call(box, b, other);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(begin_arm_call(box, a, ra).seed, begin_arm_call(box, b, rb).seed);
}

TEST(BeginArmCall, CopiesTheBoxAndWrapsTheCounter) {
  orvek::Bounds box(V{0.0, -1.0}, V{1.0, 2.0}, 1e-9);
  ArmStates s;
  s.call_counter = std::numeric_limits<std::uint64_t>::max();
  orvek::Rng rng(5), twin(5);
  const ArmCall call = begin_arm_call(box, s, rng);
  EXPECT_EQ(s.call_counter, 0u);
  EXPECT_EQ(call.seed, twin.next_u64());  // XOR with the wrapped count 0
  box.low[0] = -5.0;
  box.high[1] = 9.0;
  EXPECT_EQ(call.bounds.low, (V{0.0, -1.0}));
  EXPECT_EQ(call.bounds.high, (V{1.0, 2.0}));
  EXPECT_EQ(call.bounds.slack, 1e-9);
  EXPECT_EQ(call.bounds.dims, 2u);
}

}  // namespace
