/*
 * Draws quasi-random pilot settings (t_0, sigma, q_v) from a prior and fits a Laplace
 * approximation to their posterior given pilot observations. Draws map a Cranley-Patterson-shifted
 * Halton sequence linearly across three prior standard deviations per coordinate.
 * neg_log_posterior adds a Gaussian prior penalty to kernel-weighted acceptance and value misfits.
 * fit_laplace minimises it by an 11-point-per-axis grid and reads standard deviations from
 * finite-difference curvature at the best grid point.
 */
#include "methods/portfolio/bayesian_pilot.hpp"

#include <new>

#include "pointset.hpp"

namespace tamsel::methods::portfolio::bayesian_pilot {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Posterior support of q_v, and the narrower window of the grid search.
constexpr double kQvLow = 1.05;
constexpr double kQvHigh = 2.95;
constexpr double kGridQvLow = 1.06;
constexpr double kGridQvHigh = 2.9400000000000004;  // 2.95 - 0.01 as doubles round it
constexpr int kGridSteps = 10;
constexpr double kCurvatureStep = 0.001;
constexpr double kCurvatureStepSq = 1e-6;

// -logit(0.234): the acceptance deviation is the logit distance from a rate of 0.234.
constexpr double kNegLogitTarget = 1.1858610543828898;

// Sign-preserving fractional part; since Halton coordinates and shifts both lie in [0, 1), each
// sum is in [0, 2) and lands in [0, 1), e.g. 0.7 + 0.6 gives 0.3.
double frac(double v) { return v - std::trunc(v); }

}  // namespace

PilotDraw halton_pilot_draw(const PilotPrior& prior, std::uint64_t base, std::uint64_t i,
                            const double (&shift)[3], double q_lo, double q_hi) {
  const std::vector<double> u = orvek::pointset::halton_unit(base + i, 3);
  const double p0 = frac(u[0] + shift[0]);
  const double p1 = frac(u[1] + shift[1]);
  const double p2 = frac(u[2] + shift[2]);
  PilotDraw d;
  // 6p - 3 maps [0, 1) onto [-3, 3), so p0 = 0.5 gives exactly exp(log_t0_mean) and the draw stays
  // within three prior sd in log space.
  d.t_0 = std::exp(prior.log_t0_mean + prior.log_t0_sd * (6.0 * p0 - 3.0));
  d.sigma = std::exp(prior.log_sigma_mean + prior.log_sigma_sd * (6.0 * p1 - 3.0));
  d.q_v = q_lo + (q_hi - q_lo) * p2;
  return d;
}

std::vector<PilotDraw> pilot_draws_qmc(const PilotPrior& prior, std::size_t n, std::uint64_t seed) {
  std::vector<PilotDraw> draws;
  // A count from Python can exceed what a vector may hold; that is an allocation failure.
  if (n > draws.max_size()) throw std::bad_alloc();
  draws.reserve(n);
  orvek::Rng rng(seed);
  double shift[3];
  // One shift per coordinate, shared by all n draws, so the points keep the Halton sequence's
  // spacing.
  for (double& s : shift) s = orvek::uniform01(rng);
  const double q_lo = orvek::max_num(prior.q_v_mean - 3.0 * prior.q_v_sd, kDrawQvLow);
  const double q_hi = orvek::min_num(prior.q_v_mean + 3.0 * prior.q_v_sd, kDrawQvHigh);
  const std::uint64_t base = orvek::halton_skip(seed);
  for (std::size_t i = 0; i < n; ++i) draws.push_back(halton_pilot_draw(prior, base, i, shift, q_lo, q_hi));
  return draws;
}

double neg_log_posterior(std::span<const PilotObservation> observations, const PilotPrior& prior,
                         double log_t0, double log_sigma, double q_v, double value_max) {
  // The open support (1.05, 2.95) yields infinity outside it, which the grid skips and which makes
  // an edge-adjacent curvature probe infinite.
  if (q_v <= kQvLow || q_v >= kQvHigh) return kInf;
  const double za = (log_t0 - prior.log_t0_mean) / prior.log_t0_sd;
  const double zb = (log_sigma - prior.log_sigma_mean) / prior.log_sigma_sd;
  const double zc = (q_v - prior.q_v_mean) / prior.q_v_sd;
  const double prior_term = 0.5 * (za * za + zb * zb + zc * zc);
  if (observations.empty()) return prior_term;

  double y_min = kInf;
  for (const PilotObservation& o : observations) y_min = orvek::min_num(y_min, o.best_value);
  // The 1e-12 keeps the division finite when every best_value is equal; v then runs from about 0
  // for the lowest best_value to 1 for value_max, and is 1 for all when they tie.
  const double span = value_max - y_min + 1e-12;

  double w_sum = 0.0, wd2 = 0.0, wv2 = 0.0;
  for (const PilotObservation& o : observations) {
    const double da = log_t0 - std::log(o.t_0);
    const double db = log_sigma - std::log(o.sigma);
    const double dc = 2.0 * (q_v - o.q_v);
    // Weight 1 at an observed setting, decaying with squared distance; q_v differences count
    // double, so 0.5 apart in q_v weighs like 1 apart in log t_0.
    const double w = std::exp(-(da * da + db * db + dc * dc));
    const double p = orvek::min_num(orvek::max_num(o.acceptance, 1e-6), 0.999999);
    // The clamp keeps both logs finite; d is logit(p) - logit(0.234), zero at an acceptance of
    // 0.234.
    const double d = std::log(p) - std::log(1.0 - p) + kNegLogitTarget;
    const double v = 1.0 - (value_max - o.best_value) / span;
    w_sum += w;
    wd2 += w * d * d;
    wv2 += w * v * v;
  }
  double accept_term = 0.0, value_term = 0.0;
  // When every weight underflows to zero, only the prior term remains.
  if (w_sum > 0.0) {
    // Weighted mean squared misfits, the acceptance one scaled by 4 and the value one by 1/0.04 =
    // 25.
    accept_term = (0.5 * wd2 / w_sum) * 4.0;
    value_term = (0.5 * wv2 / w_sum) / 0.04;
  }
  return prior_term + accept_term + value_term;
}

LaplaceFit fit_laplace(std::span<const PilotObservation> observations, const PilotPrior& prior) {
  // Stays -inf with no observations, harmless since neg_log_posterior then returns only the prior
  // term.
  double value_max = -kInf;
  for (const PilotObservation& o : observations) value_max = orvek::max_num(value_max, o.best_value);
  auto nlp = [&](double a, double b, double c) {
    return neg_log_posterior(observations, prior, a, b, c, value_max);
  };

  double mode[3] = {prior.log_t0_mean, prior.log_sigma_mean, prior.q_v_mean};
  // The prior mean seeds the mode; a grid point replaces it only by a strictly lower value.
  double g = nlp(mode[0], mode[1], mode[2]);

  const double a0 = prior.log_t0_mean - 3.0 * prior.log_t0_sd;
  const double b0 = prior.log_sigma_mean - 3.0 * prior.log_sigma_sd;
  const double c_lo = orvek::max_num(prior.q_v_mean - 3.0 * prior.q_v_sd, kGridQvLow);
  const double c_hi = orvek::min_num(prior.q_v_mean + 3.0 * prior.q_v_sd, kGridQvHigh);
  for (int i = 0; i <= kGridSteps; ++i) {
    const double a = a0 + (6.0 * prior.log_t0_sd * i) / kGridSteps;
    for (int j = 0; j <= kGridSteps; ++j) {
      const double b = b0 + (6.0 * prior.log_sigma_sd * j) / kGridSteps;
      for (int k = 0; k <= kGridSteps; ++k) {
        // With a prior above the window c_lo > c_hi and the grid runs downwards.
        const double c = c_lo + ((c_hi - c_lo) * k) / kGridSteps;
        if (c <= kQvLow || c >= kQvHigh) continue;
        const double v = nlp(a, b, c);
        if (v < g) {
          g = v;
          mode[0] = a;
          mode[1] = b;
          mode[2] = c;
        }
      }
    }
  }

  const double prior_sd[3] = {prior.log_t0_sd, prior.log_sigma_sd, prior.q_v_sd};
  double sd[3];
  for (int k = 0; k < 3; ++k) {
    double up[3] = {mode[0], mode[1], mode[2]};
    double down[3] = {mode[0], mode[1], mode[2]};
    up[k] += kCurvatureStep;
    down[k] -= kCurvatureStep;
    const double f_up = nlp(up[0], up[1], up[2]);
    const double f_down = nlp(down[0], down[1], down[2]);
    // Central second difference with step 0.001; sd = 1 / sqrt(curvature), falling back to the
    // prior sd when the curvature is not positive or is NaN.
    const double d = (f_up - 2.0 * g + f_down) / kCurvatureStepSq;
    sd[k] = d > 0.0 ? std::sqrt(1.0 / d) : prior_sd[k];
  }

  LaplaceFit fit;
  fit.t_0 = std::exp(mode[0]);
  fit.sigma = std::exp(mode[1]);
  fit.q_v = mode[2];
  fit.log_t0_sd = sd[0];
  fit.log_sigma_sd = sd[1];
  fit.q_v_sd = sd[2];
  fit.neg_log_post = g;
  return fit;
}

}  // namespace tamsel::methods::portfolio::bayesian_pilot
