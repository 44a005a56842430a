#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/amsa.hpp"
#include "methods/bfwt.hpp"
#include "methods/gpmd.hpp"
#include "methods/tempered_frame.hpp"
#include "engine/movekernel.hpp"
#include "test_objectives.hpp"
#include "test_util.hpp"

namespace {

using V = std::vector<double>;
namespace frame = tamsel::methods::tempered_frame;
namespace gpmd = tamsel::methods::gpmd;
namespace bfwt = tamsel::methods::bfwt;
namespace amsa = tamsel::methods::amsa;
using bfwt::WindowMode;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

using test_objectives::cube;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
using test_objectives::sphere;
constexpr const FnGradient* kNoGrad = nullptr;

double rastrigin(const V& x) {
  double s = 10.0 * static_cast<double>(x.size());
  for (double v : x) s += v * v - 10.0 * std::cos(2.0 * std::numbers::pi * v);
  return s;
}

double ackley(const V& x) {
  const double n = static_cast<double>(x.size());
  double sq = 0.0, cs = 0.0;
  for (double v : x) {
    sq += v * v;
    cs += std::cos(2.0 * std::numbers::pi * v);
  }
  return -20.0 * std::exp(-0.2 * std::sqrt(sq / n)) - std::exp(cs / n) + 20.0 + std::numbers::e;
}

// The three drivers behind one signature, for tables over drivers.
enum class Driver { Gpmd, Bfwt, Amsa };

std::string driver_name(Driver d) {
  switch (d) {
    case Driver::Gpmd: return "Gpmd";
    case Driver::Bfwt: return "Bfwt";
    case Driver::Amsa: return "Amsa";
  }
  return "";
}

struct Outcome {
  V best_pos;
  double best_val = 0.0;
  std::uint64_t n_evals = 0;
  std::uint64_t n_grads = 0;
  std::uint64_t extra = 0;  // n_accept, n_accept, n_reseeds

  bool operator==(const Outcome& o) const {
    // Bitwise, so two NaN bests compare equal and -0 differs from +0.
    return best_pos.size() == o.best_pos.size() &&
           std::equal(best_pos.begin(), best_pos.end(), o.best_pos.begin(),
                      [](double a, double b) { return orvek::total_order_key(a) == orvek::total_order_key(b); }) &&
           orvek::total_order_key(best_val) == orvek::total_order_key(o.best_val) &&
           n_evals == o.n_evals && n_grads == o.n_grads && extra == o.extra;
  }
};

template <class F, class G>
Outcome run_driver(Driver which, const F& f, const G* grad, std::uint64_t budget, std::uint64_t seed,
                   std::optional<std::span<const double>> x0 = std::nullopt, double barrier = 0.0) {
  switch (which) {
    case Driver::Gpmd: {
      orvek::Rng rng(seed ^ 0x9E3779B97F4A7C15ULL);
      auto r = gpmd::run_gpmd(f, grad, budget, seed, x0, rng);
      return {r.best_pos, r.best_val, r.n_evals, r.n_grads, r.n_accept};
    }
    case Driver::Bfwt: {
      auto r = bfwt::bfwt_optimize(f, grad, budget, seed, x0, barrier);
      return {r.best_pos, r.best_val, r.n_evals, r.n_grads, r.n_accept};
    }
    case Driver::Amsa: {
      auto r = amsa::amsa_optimize(f, grad, budget, seed, x0);
      return {r.best_pos, r.best_val, r.n_evals, r.n_grads, r.n_reseeds};
    }
  }
  return {};
}

bool inside(const orvek::Bounds& box, const V& x) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!(x[i] >= box.low[i] && x[i] <= box.high[i])) return false;
  return x.size() == box.dims;
}

// ---------------------------------------------------------------------------------------------
// The frame

struct SplitCase {
  std::uint64_t budget;
  bool with_reserve;
  std::uint64_t total, reserve, chain;
};

class BudgetSplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(BudgetSplitTable, Splits) {
  const SplitCase c = GetParam();
  const frame::BudgetSplit s = frame::split_budget(c.budget, c.with_reserve);
  EXPECT_EQ(s.total, c.total);
  EXPECT_EQ(s.reserve, c.reserve);
  EXPECT_EQ(s.chain, c.chain);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, BudgetSplitTable,
    ::testing::Values(SplitCase{0, true, 4, 1, 3}, SplitCase{1, true, 4, 1, 3},
                      SplitCase{3, true, 4, 1, 3}, SplitCase{4, true, 4, 1, 3},
                      SplitCase{15, true, 15, 3, 12}, SplitCase{16, true, 16, 4, 12},
                      SplitCase{17, true, 17, 4, 13}, SplitCase{100, true, 100, 25, 75},
                      SplitCase{1, false, 4, 0, 4}, SplitCase{100, false, 100, 0, 100},
                      SplitCase{kU64Max, true, kU64Max, std::uint64_t{1} << 62,
                                kU64Max - (std::uint64_t{1} << 62)},
                      SplitCase{kU64Max, false, kU64Max, 0, kU64Max}));

TEST(Frame, ReportedCountsNeverExceedTheBudget) {
  const frame::BudgetSplit s = frame::split_budget(16);
  auto r = frame::report_counts(frame::Counts{14, 9}, s);
  EXPECT_EQ(r.n_evals, 14u);
  EXPECT_EQ(r.n_grads, 2u);
  r = frame::report_counts(frame::Counts{20, 3}, s);
  EXPECT_EQ(r.n_evals, 16u);
  EXPECT_EQ(r.n_grads, 0u);
  r = frame::report_counts(frame::Counts{5, 3}, s);
  EXPECT_EQ(r.n_evals, 5u);
  EXPECT_EQ(r.n_grads, 3u);
}

TEST(Frame, IsotropicStepLaw) {
  orvek::Bounds box(V{0, -2}, V{1, 2}, 0.0);
  const double z = frame::mean_abs_width(box);
  EXPECT_DOUBLE_EQ(z, 2.5);
  EXPECT_DOUBLE_EQ(frame::isotropic_sigma(z, 2, 0.0), 0.2 * 2.5 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(frame::isotropic_sigma(z, 2, -8.0), 0.2 * 2.5 / std::sqrt(2.0) * std::exp(-8.0));
  // In very many dimensions the floor 1e-4·Z takes over from 0.2·Z/√d.
  EXPECT_DOUBLE_EQ(frame::isotropic_sigma(z, 100'000'000, 0.0), 1e-4 * 2.5);
  EXPECT_EQ(frame::isotropic_sigma(1e-12, 1, -8.0), 1e-14);
  EXPECT_EQ(frame::mean_abs_width(orvek::Bounds(V{0}, V{0}, 0.0)), 1e-12);
  EXPECT_EQ(frame::mean_abs_width(orvek::Bounds(V{kNan}, V{1}, 0.0)), 1e-12);
}

TEST(Frame, StartPointClipsOrDrawsUniformly) {
  orvek::Bounds box(V{0, 0}, V{1, 2}, 0.0);
  orvek::Rng rng(5), untouched(5);
  const V x0{-3, kNan};
  EXPECT_EQ(frame::start_point(box, x0, rng), (V{0, 0}));
  EXPECT_EQ(rng.next_u64(), untouched.next_u64());  // x0 draws nothing
  orvek::Rng a(9), b(9);
  const V p = frame::start_point(box, std::nullopt, a);
  const double u0 = orvek::uniform01(b), u1 = orvek::uniform01(b);
  EXPECT_EQ(p, (V{u0, 2.0 * u1}));
  EXPECT_EQ(a.next_u64(), b.next_u64());  // exactly d draws
}

TEST(Frame, JudgeDrawsOnlyForFiniteUphillValues) {
  orvek::Rng rng(3), mirror(3);
  frame::StepScale s;
  // Non-finite values are discarded: no draw, no adaptation.
  EXPECT_EQ(s.judge(kInf, 1.0, 1.0, rng), frame::Verdict::Discarded);
  EXPECT_EQ(s.judge(kNan, 1.0, 1.0, rng), frame::Verdict::Discarded);
  EXPECT_EQ(s.k, 0u);
  EXPECT_EQ(s.log_scale, 0.0);
  // Downhill: accepted without a draw, s grows by 0.68/(k + 10).
  EXPECT_EQ(s.judge(0.5, 1.0, 1.0, rng), frame::Verdict::Accepted);
  EXPECT_EQ(s.k, 1u);
  EXPECT_EQ(s.log_scale, 0.6799999999999999 * (1.0 / 11.0));
  EXPECT_EQ(rng.next_u64(), mirror.next_u64());
  // Uphill at a temperature of almost zero: one draw, rejected, s falls by 0.32/(k + 10).
  const double before = s.log_scale;
  EXPECT_EQ(s.judge(2.0, 1.0, 0.0, rng), frame::Verdict::Rejected);
  EXPECT_EQ(s.log_scale, before - 0.32 * (1.0 / 12.0));
  orvek::uniform01(mirror);
  EXPECT_EQ(rng.next_u64(), mirror.next_u64());
  // A NaN current value counts as +inf, so any finite value is a downhill move.
  EXPECT_EQ(s.judge(1e300, kNan, 1.0, rng), frame::Verdict::Accepted);
  EXPECT_EQ(rng.next_u64(), mirror.next_u64());
}

TEST(Frame, StepScaleStaysInItsBand) {
  orvek::Rng rng(1);
  frame::StepScale up, down;
  up.log_scale = 3.99;
  down.log_scale = -7.99;
  for (int i = 0; i < 10; ++i) {
    up.judge(0.0, 1.0, 1.0, rng);
    down.judge(1.0, 0.0, 1e-300, rng);
  }
  EXPECT_EQ(up.log_scale, 4.0);
  EXPECT_EQ(down.log_scale, -8.0);
}

TEST(Frame, BestIgnoresNanAndPrefersAnyNumberToIt) {
  frame::Best best{V{0}, kNan};
  EXPECT_FALSE(best.offer(V{1}, kNan));
  EXPECT_TRUE(best.offer(V{2}, kInf));
  EXPECT_TRUE(best.offer(V{3}, 5.0));
  EXPECT_FALSE(best.offer(V{4}, 5.0));  // strictly lower only
  EXPECT_FALSE(best.offer(V{5}, kNan));
  EXPECT_EQ(best.x, (V{3}));
  EXPECT_EQ(best.f, 5.0);
}

// ---------------------------------------------------------------------------------------------
// Window law

struct WindowCase {
  double gap;
  std::size_t d;
  double b;
  std::uint64_t units_left;
  double temperature;
  WindowMode mode;
};

class WindowLawTable : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowLawTable, TemperatureAndMode) {
  const WindowCase c = GetParam();
  const bfwt::WindowTemperature w = bfwt::window_temperature(c.gap, c.d, c.b, c.units_left);
  EXPECT_EQ(w.mode, c.mode);
  if (std::isnan(c.temperature))
    EXPECT_TRUE(std::isnan(w.temperature));
  else
    EXPECT_DOUBLE_EQ(w.temperature, c.temperature);
}

const double kLn1e = std::log(1.0 + std::numbers::e);

INSTANTIATE_TEST_SUITE_P(
    Bfwt, WindowLawTable,
    ::testing::Values(
        // No barrier: the design temperature of gap-proportional descent.
        WindowCase{2.0, 4, 0.0, 100, 0.25, WindowMode::Design},
        WindowCase{1e-12, 1, 0.0, 1, 0.5e-12, WindowMode::Design},
        // T_des < T_lo < T_hi: the lower edge lifts the temperature.
        WindowCase{2.0, 2, 1.0, 0, 1.0, WindowMode::EscapeFloor},
        // T_lo >= T_hi: forced escape at T_lo; at the chain's last proposal units_left is 1.
        WindowCase{2.0, 2, 5.0, 1, 5.0 / kLn1e, WindowMode::EscapeForced},
        WindowCase{2.0, 2, 2.0, 0, 2.0, WindowMode::EscapeForced},  // T_lo == T_hi is not below
        WindowCase{1.0, 1, kNan, 10, kNan, WindowMode::EscapeForced},
        WindowCase{1.0, 1, kInf, 10, kInf, WindowMode::EscapeForced},
        // Only a negative gap and barrier put T_des above T_hi: the mode exists for the vocabulary.
        WindowCase{-1.0, 1, -10.0, 0, -2.0, WindowMode::DescentCap}));

// ---------------------------------------------------------------------------------------------
// Whitened chain state

TEST(AmSaState, OneDimensionalPhases) {
  orvek::Bounds box(V{-1}, V{3}, 0.0);
  amsa::AmSaState s(V{1.0}, 2.0);
  EXPECT_EQ(s.n_obs, 1u);
  EXPECT_EQ(s.mean, (V{1.0}));
  orvek::Matrix l = s.proposal_chol(box);
  EXPECT_EQ(l(0, 0), 0.1 * 4.0);  // learning phase: n_obs = 1 < 2d
  s.observe(V{2.0});
  EXPECT_EQ(s.n_obs, 2u);
  EXPECT_EQ(s.mean, (V{1.5}));
  EXPECT_EQ(s.scatter(0, 0), 0.5);  // δ = 1, δ' = 0.5
  l = s.proposal_chol(box);
  EXPECT_EQ(l(0, 0), std::sqrt((1e-6 * 4.0) * 4.0 + 1e-12 + 0.5));
}

TEST(AmSaState, ObserveIsWelfordAndTouchesNothingElse) {
  const std::vector<V> pts{{0.5, -1.0, 2.0}, {1.5, 0.25, -0.5}, {-0.75, 2.0, 1.0}, {3.0, -2.5, 0.0}};
  amsa::AmSaState s(V{0.0, 0.0, 0.0}, 7.0);
  s.log_scale = 1.5;
  s.rm_count = 4;
  s.b_hat = 0.3;
  s.stall = 2;
  s.n_reseeds = 1;
  for (const V& p : pts) s.observe(p);
  EXPECT_EQ(s.n_obs, 5u);
  // Two-pass oracle over the start point and the four observed points.
  std::vector<V> all{{0.0, 0.0, 0.0}};
  all.insert(all.end(), pts.begin(), pts.end());
  for (std::size_t i = 0; i < 3; ++i) {
    double m = 0.0;
    for (const V& p : all) m += p[i];
    m /= 5.0;
    EXPECT_NEAR(s.mean[i], m, 1e-14);
    for (std::size_t j = 0; j < 3; ++j) {
      double mj = 0.0;
      for (const V& p : all) mj += p[j];
      mj /= 5.0;
      double c = 0.0;
      for (const V& p : all) c += (p[i] - m) * (p[j] - mj);
      EXPECT_NEAR(s.scatter(i, j), c, 1e-12);
    }
  }
  EXPECT_EQ(s.x, (V{0.0, 0.0, 0.0}));
  EXPECT_EQ(s.f_cur, 7.0);
  EXPECT_EQ(s.log_scale, 1.5);
  EXPECT_EQ(s.rm_count, 4u);
  EXPECT_EQ(s.b_hat, 0.3);
  EXPECT_EQ(s.stall, 2u);
  EXPECT_EQ(s.n_reseeds, 1u);
}

TEST(AmSaState, CovariancePhaseFactorsTheRegularisedCovariance) {
  orvek::Bounds box(V{0, 0}, V{2, 4}, 0.0);
  amsa::AmSaState s(V{0.0, 0.0}, 0.0);
  const std::vector<V> pts{{1.0, 2.0}, {0.5, 3.0}, {1.5, 1.0}};
  for (const V& p : pts) s.observe(p);
  const orvek::Matrix l = s.proposal_chol(box);
  EXPECT_EQ(l(0, 1), 0.0);
  const double w[2] = {2.0, 4.0};
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j) {
      double c = s.scatter(i, j) / 3.0;
      if (i == j) c += 1e-6 * w[i] * w[i] + 1e-12;
      EXPECT_NEAR(l(i, 0) * l(j, 0) + l(i, 1) * l(j, 1), c, 1e-12);
    }
}

TEST(AmSaState, RepeatedPointsLeaveOnlyTheRegularisation) {
  orvek::Bounds box(V{0, -5}, V{1, 5}, 0.0);
  amsa::AmSaState s(V{0.5, 0.5}, 0.0);
  for (int i = 0; i < 5; ++i) s.observe(V{0.5, 0.5});
  const orvek::Matrix l = s.proposal_chol(box);
  EXPECT_EQ(l(0, 0), std::sqrt((1e-6 * 1.0) * 1.0 + 1e-12));
  EXPECT_EQ(l(1, 1), std::sqrt((1e-6 * 10.0) * 10.0 + 1e-12));
  EXPECT_EQ(l(1, 0), 0.0);
}

TEST(AmSaState, FailedPivotFallsBackToTheDiagonal) {
  orvek::Bounds box(V{0, 0}, V{1, 1}, 0.0);
  amsa::AmSaState s(V{0.5, 0.5}, 0.0);
  s.n_obs = 5;  // the portfolio writes fields directly
  s.scatter = orvek::Matrix(2, 2, V{4.0, 40.0, 40.0, 4.0});  // not positive definite
  orvek::Matrix l = s.proposal_chol(box);
  const double c = (1e-6 * 1.0) * 1.0 + 1e-12 + 1.0;
  EXPECT_EQ(l(0, 0), std::sqrt(c));
  EXPECT_EQ(l(1, 1), std::sqrt(c));
  EXPECT_EQ(l(1, 0), 0.0);
  // A variance that is NaN or overflowed gives no NaN or infinite step: the first steps' tenth
  // of the width, the width of a box wider than the doubles counting as the largest double.
  s.scatter(0, 0) = kNan;
  l = s.proposal_chol(box);
  EXPECT_EQ(l(0, 0), 0.1);
  EXPECT_EQ(l(1, 1), std::sqrt(c));
  EXPECT_EQ(l(1, 0), 0.0);
  const orvek::Bounds wide(V{-1e308, 0}, V{1e308, 1}, 0.0);
  s.scatter = orvek::Matrix(2, 2, V{1e308, 0.0, 0.0, 4.0});
  l = s.proposal_chol(wide);
  EXPECT_EQ(l(0, 0), 0.1 * std::numeric_limits<double>::max());
  EXPECT_EQ(l(1, 1), std::sqrt(c));
}

TEST(AmSaState, ReseedRestartsButRemembers) {
  amsa::AmSaState s(V{0.0, 0.0}, 3.0);
  s.observe(V{1.0, 1.0});
  s.log_scale = -2.0;
  s.rm_count = 9;
  s.stall = 3;
  s.reseed(V{0.25, 0.75, 1.0}, 1.5);
  EXPECT_EQ(s.x, (V{0.25, 0.75, 1.0}));
  EXPECT_EQ(s.mean, s.x);
  EXPECT_EQ(s.scatter.rows(), 3u);
  EXPECT_EQ(s.scatter.data(), V(9, 0.0));
  EXPECT_EQ(s.f_cur, 1.5);
  EXPECT_EQ(s.n_obs, 1u);
  EXPECT_EQ(s.log_scale, 0.0);
  EXPECT_EQ(s.rm_count, 0u);
  EXPECT_EQ(s.stall, 0u);
  EXPECT_EQ(s.n_reseeds, 1u);
  EXPECT_EQ(s.b_hat, 1e-6);
  s.reseed(V{0.0, 0.0, 0.0}, 1.0);
  EXPECT_EQ(s.b_hat, 1.5e-6);
  s.b_hat = kNan;
  s.n_reseeds = kU64Max;
  s.reseed(V{0.0, 0.0, 0.0}, 1.0);
  EXPECT_EQ(s.b_hat, 1e-6);
  EXPECT_EQ(s.n_reseeds, kU64Max);
}

TEST(AmSaState, ShapeChecks) {
  amsa::AmSaState s(V{0.0, 0.0}, 0.0);
  s.observe(V{2.0});  // a one-entry point stands for every coordinate
  EXPECT_EQ(s.mean, (V{1.0, 1.0}));
  EXPECT_PANIC(s.observe(V{1.0, 2.0, 3.0}), "observed point does not match the chain dimension");
  EXPECT_PANIC(s.proposal_chol(orvek::Bounds(V{0}, V{1}, 0.0)),
               "index out of range: the len is 1 but the index is 1");
  s.scatter = orvek::Matrix(1, 1);
  EXPECT_PANIC(s.observe(V{1.0, 2.0}), "chain state shapes disagree");
  EXPECT_PANIC(s.proposal_chol(orvek::Bounds(V{0, 0}, V{1, 1}, 0.0)), "chain state shapes disagree");
}

// The correlated step takes L transposed and sixteen rows at a time; each row's sum is still the
// row loop's, l_i0 z_0 first (or 0 + l_i0 z_0, a loop from 0) and then k ascending, bit for bit
// (dimensions across the blocks, negative zeros in the factor included, so that a row's sum is
// -0 from the first product and +0 from 0).
TEST(AmSa, CorrelatedStepIsTheRowLoop) {
  for (const bool from_zero : {false, true})
  for (std::size_t d : {1u, 5u, 16u, 17u, 40u}) {
    orvek::Matrix l(d, d, 0.0);
    orvek::Rng rng(d);
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t k = 0; k <= i; ++k)
        l(i, k) = (i + k) % 5 == 0 ? -0.0 : orvek::standard_normal(rng);
    V z(d), y(d), expected(d);
    for (std::size_t i = 0; i < d; ++i) {
      z[i] = orvek::standard_normal(rng);
      y[i] = expected[i] = i % 3 == 0 ? -0.0 : orvek::uniform01(rng);
    }
    const double a = 0.37;
    for (std::size_t i = 0; i < d; ++i) {
      double t = from_zero ? 0.0 : l(i, 0) * z[0];
      for (std::size_t k = from_zero ? 0 : 1; k <= i; ++k) t += l(i, k) * z[k];
      expected[i] = t * a + expected[i];
    }
    amsa::detail::add_correlated_step(l.transposed(), z, a, y, from_zero);
    for (std::size_t i = 0; i < d; ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(y[i]), std::bit_cast<std::uint64_t>(expected[i]))
          << from_zero << " " << d << " " << i;
  }
  orvek::Matrix l(2, 2);
  V y(2);
  EXPECT_PANIC(amsa::detail::add_correlated_step(l, V(3), 1.0, y), "chain state shapes disagree");
}

TEST(AmSa, SegmentLengthAndWidening) {
  EXPECT_EQ(amsa::detail::segment_length(1), 32u);
  EXPECT_EQ(amsa::detail::segment_length(3), 32u);
  EXPECT_EQ(amsa::detail::segment_length(4), 40u);
  EXPECT_EQ(amsa::detail::segment_length(30), 248u);
  EXPECT_EQ(amsa::detail::segment_length(31), 256u);
  EXPECT_EQ(amsa::detail::segment_length(1000), 256u);
  EXPECT_EQ(amsa::detail::widening(0), 1.0);
  EXPECT_EQ(amsa::detail::widening(3), 3.375);
  EXPECT_EQ(amsa::detail::widening(6), 11.390625);
  EXPECT_EQ(amsa::detail::widening(kU64Max), 11.390625);
}

TEST(AmSa, JudgeMovesScaleAndBarrierEstimate) {
  orvek::Rng rng(11), mirror(11);
  amsa::AmSaState s(V{0.0}, 10.0);
  // Uphill at a temperature that cannot accept: the first rejection sets b_hat to Δ.
  EXPECT_FALSE(amsa::detail::judge(s, 15.0, 1e-300, rng));
  EXPECT_EQ(s.b_hat, 5.0);
  EXPECT_EQ(s.rm_count, 1u);
  EXPECT_EQ(s.log_scale, -0.32);
  EXPECT_FALSE(amsa::detail::judge(s, 11.0, 1e-300, rng));
  EXPECT_DOUBLE_EQ(s.b_hat, 4.4);
  EXPECT_EQ(s.log_scale, -0.32 / std::sqrt(2.0) - 0.32);
  orvek::uniform01(mirror);
  orvek::uniform01(mirror);
  EXPECT_EQ(rng.next_u64(), mirror.next_u64());
  // A non-positive temperature rejects without a draw; downhill accepts without one.
  EXPECT_FALSE(amsa::detail::judge(s, 11.0, 0.0, rng));
  EXPECT_TRUE(amsa::detail::judge(s, 9.0, 0.0, rng));
  EXPECT_EQ(rng.next_u64(), mirror.next_u64());
  EXPECT_EQ(s.rm_count, 4u);
  for (int i = 0; i < 1000; ++i) amsa::detail::judge(s, 11.0, 0.0, rng);
  EXPECT_EQ(s.log_scale, -12.0);
}

// ---------------------------------------------------------------------------------------------
// Budgets with a counting objective

struct BudgetCase {
  Driver driver;
  std::uint64_t budget;
  std::size_t calls;  // objective calls made, all reported as n_evals
};

class DriverBudgetTable : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(DriverBudgetTable, WithoutGradient) {
  const BudgetCase c = GetParam();
  FnObjective f(cube(2, -1.0, 1.0), sphere);
  const Outcome r = run_driver(c.driver, f, kNoGrad, c.budget, 17);
  EXPECT_EQ(f.calls.size(), c.calls);
  EXPECT_EQ(r.n_evals, c.calls);
  EXPECT_EQ(r.n_grads, 0u);
  for (const V& x : f.calls) EXPECT_TRUE(inside(f.box, x));
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, DriverBudgetTable,
    ::testing::Values(
        // B = 4, R = 1, C = 3: the start and two proposals, even for a budget of 1.
        BudgetCase{Driver::Gpmd, 1, 3}, BudgetCase{Driver::Gpmd, 4, 3},
        BudgetCase{Driver::Gpmd, 15, 12},   // R = 3: no tail, 3 units unspent
        BudgetCase{Driver::Gpmd, 16, 16},   // R = 4: the coordinate poll spends the reserve
        BudgetCase{Driver::Gpmd, 100, 100},
        BudgetCase{Driver::Bfwt, 1, 3}, BudgetCase{Driver::Bfwt, 15, 12},
        BudgetCase{Driver::Bfwt, 16, 12},   // without a gradient the reserve stays unspent
        BudgetCase{Driver::Bfwt, 100, 75},
        // Without a gradient whitened descent takes no reserve: C = B.
        BudgetCase{Driver::Amsa, 1, 4}, BudgetCase{Driver::Amsa, 15, 15},
        BudgetCase{Driver::Amsa, 100, 100}, BudgetCase{Driver::Amsa, 3000, 3000}),
    [](const auto& info) {
      return driver_name(info.param.driver) + "_" + std::to_string(info.param.budget);
    });

struct PolishCase {
  Driver driver;
  std::uint64_t budget;
  std::size_t chain_calls;   // objective calls before the tail
  std::uint64_t allowance;   // the polish's max_fevals, 0 when no polish runs
};

class PolishTail : public ::testing::TestWithParam<PolishCase> {};

TEST_P(PolishTail, RunsOnTheReserve) {
  const PolishCase c = GetParam();
  FnObjective f(cube(2, -1.0, 1.0), sphere);
  std::size_t first_grad_at = 0;
  FnGradient g([&](const V& x) {
    if (first_grad_at == 0) first_grad_at = f.calls.size();
    return test_objectives::sphere_grad(x);
  });
  const V x0{0.9, -0.8};
  const Outcome r = run_driver(c.driver, f, &g, c.budget, 2, x0);
  if (c.allowance == 0) {
    EXPECT_TRUE(g.calls.empty());
    EXPECT_EQ(f.calls.size(), c.chain_calls);
  } else {
    EXPECT_EQ(first_grad_at, c.chain_calls + 1);  // the polish evaluates its start first
    EXPECT_GT(f.calls.size(), c.chain_calls);
    EXPECT_LE(f.calls.size(), c.chain_calls + c.allowance);
    EXPECT_LT(r.best_val, 1e-6);  // the polish reaches the bottom of the bowl
  }
  // The reported pair is the calls made, cut to the budget: gradients get what evaluations left.
  EXPECT_EQ(r.n_evals, f.calls.size());
  EXPECT_EQ(r.n_grads, std::min<std::uint64_t>(g.calls.size(), c.budget - r.n_evals));
  EXPECT_LE(r.n_evals + r.n_grads, std::max<std::uint64_t>(c.budget, 4));
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, PolishTail,
    ::testing::Values(PolishCase{Driver::Gpmd, 15, 12, 0},   // R = 3: no tail, even with a gradient
                      PolishCase{Driver::Gpmd, 16, 12, 4},   // R = 4: a polish of 4 evaluations
                      PolishCase{Driver::Gpmd, 100, 75, 25},
                      PolishCase{Driver::Bfwt, 15, 12, 0},
                      PolishCase{Driver::Bfwt, 16, 12, 4},
                      PolishCase{Driver::Bfwt, 100, 75, 25}),
    [](const auto& info) {
      return driver_name(info.param.driver) + "_" + std::to_string(info.param.budget);
    });

TEST(AmSa, GradientReservesAQuarterAndPolishesStalls) {
  // A flat objective never improves a segment, so every third segment ends in a stall polish
  // (its gradient calls count inside the chain) and then in a restart.
  FnObjective f(cube(1, -1.0, 1.0), [](const V&) { return 1.0; });
  FnGradient g([](const V& x) { return V(x.size(), 0.0); });
  const amsa::AmSaResult r = amsa::amsa_optimize(f, &g, 400, 5, std::nullopt);
  EXPECT_FALSE(g.calls.empty());
  EXPECT_GE(r.n_reseeds, 1u);
  EXPECT_EQ(r.n_evals, f.calls.size());
  EXPECT_LE(r.n_evals + r.n_grads, 400u);
  EXPECT_EQ(r.best_val, 1.0);
  EXPECT_EQ(r.best_pos, f.calls.at(0));  // equal values never replace the best
}

TEST(AmSa, RestartsAfterEveryThirdFlatSegment) {
  // d = 1: segments of 32 proposals. Without a gradient the chain has the whole budget; the
  // segments end at units 33, 65 and 97, the restart point takes unit 98, and so on: restarts at
  // 97, 194, 291 and 388 (389 + 2 < 400), then the last segment runs out at 400.
  FnObjective f(cube(1, -1.0, 1.0), [](const V&) { return 1.0; });
  const amsa::AmSaResult r = amsa::amsa_optimize(f, kNoGrad, 400, 5, std::nullopt);
  EXPECT_EQ(r.n_reseeds, 4u);
  EXPECT_EQ(r.n_evals, 400u);
  EXPECT_EQ(f.calls.size(), 400u);
}

TEST(Drivers, EmptyBoxEndsWithinTheBudget) {
  // Callers refuse an empty box; a driver reached with one still ends cleanly (no poll over zero
  // coordinates).
  for (Driver d : {Driver::Gpmd, Driver::Bfwt, Driver::Amsa}) {
    FnObjective f(orvek::Bounds(V{}, V{}, 0.0), [](const V&) { return 2.0; });
    const Outcome r = run_driver(d, f, kNoGrad, 100, 1);
    EXPECT_LE(f.calls.size(), 100u) << driver_name(d);
    EXPECT_EQ(r.best_val, 2.0);
    EXPECT_TRUE(r.best_pos.empty());
  }
}

TEST(Gpmd, PollWalksTheCoordinatesFromTheBest) {
  // Budget 16 without a gradient: the chain ends at n = 12, then four poll trials.
  FnObjective f(cube(2, -1.0, 1.0), sphere);
  orvek::Rng rng(4);
  const gpmd::GpmdResult r = gpmd::run_gpmd(f, kNoGrad, 16, 4, std::nullopt, rng);
  ASSERT_EQ(f.calls.size(), 16u);
  EXPECT_EQ(r.n_propose, 11u);
  // The poll's base is the best of the first 12 evaluations.
  std::size_t best_i = 0;
  for (std::size_t i = 1; i < 12; ++i)
    if (sphere(f.calls[i]) < sphere(f.calls[best_i])) best_i = i;
  V p = f.calls[best_i];
  const std::size_t axis[4] = {0, 0, 1, 1};
  const double sign[4] = {-1, 1, -1, 1};
  for (std::size_t t = 0; t < 4; ++t) {
    V trial = p;
    const std::size_t i = axis[t];
    trial[i] = std::fmin(std::fmax(p[i] + sign[t] * 0.2, -1.0), 1.0);
    EXPECT_EQ(f.calls[12 + t], trial) << "trial " << t;
    if (sphere(trial) < sphere(p)) p = trial;
  }
  EXPECT_EQ(r.best_val, std::fmin(sphere(p), sphere(f.calls[best_i])));
}

TEST(Gpmd, ObjectiveInfiniteEverywhere) {
  FnObjective f(cube(3, 0.0, 1.0), [](const V&) { return kInf; });
  const V x0{0.5, 2.0, -1.0};
  orvek::Rng rng(8);
  const gpmd::GpmdResult r = gpmd::run_gpmd(f, kNoGrad, 40, 8, x0, rng);
  // min(9, C) start evaluations, then C - 9 discarded proposals, then the 10-unit poll.
  EXPECT_EQ(r.n_propose, 30u - 9u);
  EXPECT_EQ(r.n_accept, 0u);
  EXPECT_EQ(r.n_evals, 40u);
  EXPECT_EQ(r.best_val, kInf);
  EXPECT_EQ(r.best_pos, (V{0.5, 1.0, 0.0}));
  EXPECT_EQ(f.calls[0], r.best_pos);
}

// ---------------------------------------------------------------------------------------------
// Starts

TEST(Drivers, X0IsClippedIntoTheBox) {
  for (Driver d : {Driver::Gpmd, Driver::Bfwt, Driver::Amsa}) {
    FnObjective f(orvek::Bounds(V{-1, 0, 2}, V{1, 1, 3}, 0.0), sphere);
    const V x0{5.0, kNan, 2.5};
    run_driver(d, f, kNoGrad, 10, 1, x0);
    EXPECT_EQ(f.calls.at(0), (V{1.0, 0.0, 2.5})) << driver_name(d);
  }
}

TEST(Gpmd, SeedFeedsOnlyTheRandomStart) {
  // With x0 every draw comes from the borrowed generator, so the seed cannot matter.
  FnObjective f(cube(3, -2.0, 2.0), rastrigin);
  const V x0{1.0, -1.0, 0.5};
  orvek::Rng a(77), b(77);
  const gpmd::GpmdResult ra = gpmd::run_gpmd(f, kNoGrad, 300, 1, x0, a);
  const gpmd::GpmdResult rb = gpmd::run_gpmd(f, kNoGrad, 300, 2, x0, b);
  EXPECT_EQ(ra.best_pos, rb.best_pos);
  EXPECT_EQ(ra.n_accept, rb.n_accept);
  EXPECT_EQ(a.next_u64(), b.next_u64());
  // Without x0 the start generator is seeded from the seed itself.
  orvek::Rng start(1);
  const V expected = frame::uniform_point(f.box, start);
  f.calls.clear();
  orvek::Rng c(77);
  gpmd::run_gpmd(f, kNoGrad, 300, 1, std::nullopt, c);
  EXPECT_EQ(f.calls.at(0), expected);
}

class SameSeed : public ::testing::TestWithParam<Driver> {};

TEST_P(SameSeed, SameResult) {
  FnObjective f(cube(4, -3.0, 3.0), rastrigin);
  const Outcome a = run_driver(GetParam(), f, kNoGrad, 2000, 123, std::nullopt, 0.5);
  const std::vector<V> first_trace = f.calls;
  f.calls.clear();
  const Outcome b = run_driver(GetParam(), f, kNoGrad, 2000, 123, std::nullopt, 0.5);
  EXPECT_EQ(a, b);
  EXPECT_EQ(first_trace, f.calls);
  f.calls.clear();
  const Outcome c = run_driver(GetParam(), f, kNoGrad, 2000, 124, std::nullopt, 0.5);
  EXPECT_NE(first_trace, f.calls);
  EXPECT_TRUE(std::isfinite(c.best_val));
}

INSTANTIATE_TEST_SUITE_P(Drivers, SameSeed,
                         ::testing::Values(Driver::Gpmd, Driver::Bfwt, Driver::Amsa),
                         [](const auto& info) { return driver_name(info.param); });

// A start whose value is NaN never freezes a run or its best.
class NanStart : public ::testing::TestWithParam<Driver> {};

TEST_P(NanStart, FiniteBestWhenFiniteValuesExist) {
  // NaN on the left third of the box, a shifted sphere elsewhere; the start lies in the NaN part.
  FnObjective f(cube(2, -3.0, 3.0), [](const V& x) {
    if (x[0] < -1.0) return kNan;
    return (x[0] - 1.0) * (x[0] - 1.0) + x[1] * x[1];
  });
  const V x0{-2.5, 0.0};
  const Outcome r = run_driver(GetParam(), f, kNoGrad, 500, 5, x0);
  ASSERT_TRUE(std::isnan(f.fn(f.calls.at(0))));
  EXPECT_TRUE(std::isfinite(r.best_val));
  EXPECT_LT(r.best_val, 0.5);
  EXPECT_EQ(r.best_val, f.fn(r.best_pos));
  EXPECT_EQ(f.calls.size(), GetParam() == Driver::Bfwt ? 375u : 500u);
}

TEST_P(NanStart, NanForTheFirstCalls) {
  // The first calls answer NaN wherever they are: gap-proportional descent's start and all eight
  // redraws fail, and so does its first proposal; the chain must still find and keep a finite best.
  // Whitened descent ends a run whose nine starts all fail, so it gets a finite ninth start.
  auto calls = std::make_shared<int>(0);
  const int nan_calls = GetParam() == Driver::Amsa ? 8 : 10;
  FnObjective f(cube(3, -1.0, 1.0), [calls, nan_calls](const V& x) {
    return ++*calls <= nan_calls ? kNan : sphere(x);
  });
  const Outcome r = run_driver(GetParam(), f, kNoGrad, 400, 6);
  EXPECT_TRUE(std::isfinite(r.best_val));
  EXPECT_EQ(r.best_val, sphere(r.best_pos));
}

INSTANTIATE_TEST_SUITE_P(Drivers, NanStart,
                         ::testing::Values(Driver::Gpmd, Driver::Bfwt, Driver::Amsa),
                         [](const auto& info) { return driver_name(info.param); });

TEST(Bfwt, InfiniteStartIsLeftByTheFirstFiniteProposal) {
  FnObjective f(cube(2, -1.0, 1.0), [](const V& x) {
    return x[0] > 0.9 ? kInf : sphere(x);
  });
  const V x0{0.95, 0.0};
  const bfwt::BfwtResult r = bfwt::bfwt_optimize(f, kNoGrad, 200, 3, x0, 0.0);
  EXPECT_TRUE(std::isfinite(r.best_val));
  EXPECT_GT(r.n_accept, 0u);
}

TEST(AmSa, NoFiniteStartEndsTheRun) {
  FnObjective f(cube(2, -1.0, 1.0), [](const V&) { return kNan; });
  const V x0{0.25, 0.5};
  const amsa::AmSaResult r = amsa::amsa_optimize(f, kNoGrad, 1000, 3, x0);
  EXPECT_EQ(f.calls.size(), 9u);  // the start and eight redraws
  EXPECT_EQ(r.n_evals, 9u);
  EXPECT_EQ(r.best_pos, x0);
  EXPECT_TRUE(std::isnan(r.best_val));
  EXPECT_EQ(r.n_reseeds, 0u);
  FnObjective g(cube(2, -1.0, 1.0), [](const V&) { return kInf; });
  const amsa::AmSaResult s = amsa::amsa_optimize(g, kNoGrad, 5, 3, x0);
  EXPECT_EQ(s.n_evals, 5u);  // redraws stop at the chain budget
  EXPECT_EQ(s.best_val, kInf);
}

// ---------------------------------------------------------------------------------------------
// Window-temperature driver

TEST(Bfwt, BarrierSetsTheLastMode) {
  FnObjective f(cube(3, -2.0, 2.0), rastrigin);
  EXPECT_EQ(bfwt::bfwt_optimize(f, kNoGrad, 300, 9, std::nullopt, 0.0).last_mode,
            WindowMode::Design);
  // A barrier far above every gap forces the escape at every step.
  EXPECT_EQ(bfwt::bfwt_optimize(f, kNoGrad, 300, 9, std::nullopt, 1e6).last_mode,
            WindowMode::EscapeForced);
}

TEST(Bfwt, NegativeAndNanBarriersCountAsZero) {
  FnObjective f(cube(3, -2.0, 2.0), rastrigin);
  const bfwt::BfwtResult zero = bfwt::bfwt_optimize(f, kNoGrad, 500, 21, std::nullopt, 0.0);
  for (double b : {-3.0, kNan, -kInf}) {
    const bfwt::BfwtResult r = bfwt::bfwt_optimize(f, kNoGrad, 500, 21, std::nullopt, b);
    EXPECT_EQ(r.best_pos, zero.best_pos);
    EXPECT_EQ(r.n_accept, zero.n_accept);
    EXPECT_EQ(r.last_mode, WindowMode::Design);
  }
}

TEST(Bfwt, ZeroBarrierRunsAtTheGapProportionalTemperature) {
  // The same chain driven by hand with T = ½·gap/d gives the same points.
  FnObjective f(cube(2, -2.0, 2.0), rastrigin);
  const V x0{1.0, 1.0};
  const bfwt::BfwtResult r = bfwt::bfwt_optimize(f, kNoGrad, 200, 31, x0, 0.0);
  orvek::Rng rng(31 ^ 0xBFF711D1C011A715ULL);
  frame::StepScale scale;
  V x = x0;
  double f_cur = rastrigin(x), f_best = f_cur;
  V best = x;
  const double z = frame::mean_abs_width(f.box);
  for (int n = 1; n < 150; ++n) {
    const double sigma = frame::isotropic_sigma(z, 2, scale.log_scale);
    V y(2);
    for (std::size_t i = 0; i < 2; ++i) y[i] = x[i] + sigma * orvek::box_muller_cos(rng, frame::kNormalFloor);
    y = tamsel::movekernel::reflect_into_box(y, f.box);
    const double fy = rastrigin(y);
    const double t = 0.5 * std::fmax(f_cur - f_best, 1e-12) / 2.0;
    if (scale.judge(fy, f_cur, t, rng) != frame::Verdict::Accepted) continue;
    x = y;
    f_cur = fy;
    if (fy < f_best) {
      f_best = fy;
      best = y;
    }
  }
  EXPECT_EQ(r.best_pos, best);
  EXPECT_EQ(r.best_val, f_best);
}

// ---------------------------------------------------------------------------------------------
// Quality: each driver beats a uniform random search of the same budget

// A run that stalls on a ripple is the price of a greedy chain: gap-proportional descent sits at its
// best, where its temperature is almost zero, so on Ackley's outer ripples a run either reaches
// the central funnel or stays where it is. For it the test compares the averages over the seeds;
// every other case beats the random search seed by seed. Window-temperature descent is given a
// barrier estimate of the landscape's ridges, which is what its lower window edge is for.
struct QualityCase {
  Driver driver;
  bool ackley;
  double barrier;
  bool every_seed;
};

class Quality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(Quality, BeatsUniformRandomSearch) {
  const QualityCase c = GetParam();
  const double half = c.ackley ? 32.768 : 5.12;
  const auto fn = c.ackley ? ackley : rastrigin;
  FnObjective f(cube(10, -half, half), fn);
  constexpr std::uint64_t kBudget = 20000;
  double driver_sum = 0.0, random_sum = 0.0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    orvek::Rng rng(seed);
    double random_best = kInf;
    for (std::uint64_t i = 0; i < kBudget; ++i)
      random_best = std::fmin(random_best, fn(f.box.sample_uniform(rng)));
    f.calls.clear();
    const Outcome r = run_driver(c.driver, f, kNoGrad, kBudget, seed, std::nullopt, c.barrier);
    if (c.every_seed) {
      EXPECT_LT(r.best_val, random_best) << "seed " << seed;
    }
    EXPECT_EQ(r.best_val, fn(r.best_pos));
    EXPECT_LE(f.calls.size(), kBudget);
    driver_sum += r.best_val;
    random_sum += random_best;
  }
  EXPECT_LT(driver_sum, random_sum);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, Quality,
    ::testing::Values(QualityCase{Driver::Gpmd, false, 0.0, true},
                      QualityCase{Driver::Gpmd, true, 0.0, false},
                      QualityCase{Driver::Bfwt, false, 40.0, true},
                      QualityCase{Driver::Bfwt, true, 1.0, true},
                      QualityCase{Driver::Amsa, false, 0.0, true},
                      QualityCase{Driver::Amsa, true, 0.0, true}),
    [](const auto& info) {
      return driver_name(info.param.driver) + (info.param.ackley ? "_Ackley10" : "_Rastrigin10");
    });

}  // namespace
