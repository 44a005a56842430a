// The early-stop rule of a portfolio run: when to stop handing out slices and leave the rest of the
// budget to the closing phase's local refinement. A Normal-Gamma posterior over how fast the gains
// of the local arms shrink per unit spent sets a reserve (a quarter to a third of the budget) and
// drives a forecast over twelve splits of the remaining units between refining and exploring; the
// exploring side is judged by a Good-Turing estimate over the explore arm's basins (Good, 1953) or,
// early on, by the Beta-predictive chance that the non-local arms keep failing. Pure: no generator,
// no ledger, no evaluation.
#pragma once

#include <array>
#include <cstdint>

#include "methods/portfolio/arms.hpp"

namespace tamsel::methods::portfolio {

// ln(1e-6): the log factor by which refinement shrinks the gain to reach a relative gap of 1e-6.
inline constexpr double kLnGap = -13.815510557964275;

// "shift", "hop" and "tr_poll": the arms whose gains feed the model.
bool is_local_arm(Arm arm);

// Normal-Gamma posterior over r, the per-unit log ratio of successive local gains.
struct LocalGainModel {
  double mu = -0.00890679441078779;   // posterior mean of r
  double kappa = 4.0;                 // pseudo-count of mu
  double alpha = 2.0;                 // Gamma shape of the precision
  double beta = 0.015014156684943793; // Gamma rate of the precision
  double previous_gain = 0.0;         // the last qualifying gain; meaningful once gain_seen
  bool gain_seen = false;

  // After every pull. Only a successful pull of a local arm from a finite best_before counts: its
  // gain = best_before - best_after. From the second such pull on, a gain at most
  // 0.1 * max(t0, 1) that is positive and below the previous one adds the observation
  // r = ln(gain / previous) / max(used_after - used_before, 1) by the conjugate update (a
  // non-finite r is dropped). Every counted pull then becomes the previous gain.
  void update(Arm arm, bool success, double best_before, double best_after, double t0,
              std::uint64_t used_before, std::uint64_t used_after);

  // Posterior spread of mu: sqrt(beta / (max(alpha - 1, 0.5) * kappa)), at least 1e-12.
  double spread() const;

  // Units kept for the end: with the optimistic rate x = mu + spread(), the units
  // h = ceil(ln(1e-6) / x) that shrink a gain by 1e-6, clamped into [budget / 4, budget / 3];
  // budget / 4 when x is not below -1e-9 (NaN included) or h saturates.
  std::uint64_t reserve(std::uint64_t budget) const;
};

// What the forecast reads of the run besides the model.
struct ForecastSignals {
  std::uint64_t basins = 0;         // K: distinct basins of the explore arm
  std::uint64_t single_visits = 0;  // N1: basins visited exactly once
  std::uint64_t registrations = 0;  // N: registrations so far
  double alpha_sum = 0.0;           // Sa: alphas of the roster's non-local arms
  double beta_sum = 0.0;            // Sb: betas of the same arms
};

// The forecast over the splits j = 1 .. 12: g_j = rem * j / 12 units for refinement, the rest for
// exploring in slices of max(slice, 1).
struct Forecast {
  std::array<double, 12> values{};  // value_j at index j - 1
  std::uint64_t best_j = 1;         // largest value, the smallest j on ties; NaN never wins
  std::uint64_t refine_units = 0;   // g of best_j
  bool stop = false;                // rem < refine_units + slice
};

// Good-Turing form with at least five registrations, Beta form below; both as the model
// prescribes (the A&S 7.1.26 erf inside the normal probability of reaching the gap).
Forecast forecast_split(const LocalGainModel& model, std::uint64_t rem, std::uint64_t slice,
                        const ForecastSignals& signals);

// The early-stop decision at the head of a main-loop iteration: never during the first pass
// (t < n) or under "legacy"; stop when rem <= reserve; otherwise the forecast's verdict.
bool early_stop(const LocalGainModel& model, std::uint64_t rem, std::uint64_t reserve,
                std::uint64_t t, std::uint64_t n, bool legacy, std::uint64_t slice,
                const ForecastSignals& signals);

// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), odd in z.
double erf_as(double z);

}  // namespace tamsel::methods::portfolio
