#include "models/dos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::dos {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// floor((e − lo)/width) as a bin of an n-bin grid: 0 below the grid or for NaN, n − 1 above it.
std::size_t bin_of(double e, double lo, double width, std::size_t n) {
  const double b = std::floor((e - lo) / width);
  if (!(b >= 0.0)) return 0;
  if (b >= static_cast<double>(n)) return n - 1;
  return static_cast<std::size_t>(b);
}

// The density of states draws its normals by the cosine branch of Box-Muller, floor 1e-12.
double box_muller(orvek::Rng& rng) { return orvek::box_muller_cos(rng, 1e-12); }

// Precision of the smoothness prior: DᵀD/s² + 1e-8·I, D the (n − 2) × n second-difference operator.
orvek::Matrix prior_precision(std::size_t n, double scale) {
  orvek::Matrix p(n, n);
  constexpr double kCoef[3] = {1.0, -2.0, 1.0};
  for (std::size_t j = 2; j < n; ++j)
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) p(j - 2 + a, j - 2 + b) += kCoef[a] * kCoef[b];
  const double inv_s2 = 1.0 / (scale * scale);
  for (double& v : p.data()) v *= inv_s2;
  for (std::size_t i = 0; i < n; ++i) p(i, i) += 1e-8;
  return p;
}

// A stored stage that takes part in the fit (its visit count N_k is positive).
struct ActiveStage {
  const std::vector<double>* weights;
  const std::vector<double>* histogram;
  double n_visits;
};

// Gradient, Hessian and log-likelihood of the negative log-posterior at x. Absent when a stage's
// partition sum is not positive (which also catches NaN). Only the lower triangle of the Hessian
// carries the likelihood terms: the factorisation reads nothing else.
struct Terms {
  std::vector<double> grad;
  orvek::Matrix hess;
  double log_lik = 0.0;
};

std::optional<Terms> posterior_terms(const std::vector<double>& x, const orvek::Matrix& prior,
                                     const std::vector<ActiveStage>& stages) {
  const std::size_t n = x.size();
  Terms t{orvek::matvec(prior, x), prior, 0.0};
  std::vector<double> a(n), p(n);
  for (const ActiveStage& st : stages) {
    const std::vector<double>& w = *st.weights;
    const std::vector<double>& h = *st.histogram;
    double v_max = -kInf;
    for (std::size_t m = 0; m < n; ++m) {
      a[m] = x[m] - w[m];
      v_max = orvek::max_num(v_max, a[m]);
    }
    double z = 0.0;
    for (std::size_t m = 0; m < n; ++m) {
      p[m] = std::exp(a[m] - v_max);
      z += p[m];
    }
    if (!(z > 0.0)) return std::nullopt;
    double ll = 0.0;
    for (std::size_t m = 0; m < n; ++m) {
      p[m] /= z;
      t.grad[m] += st.n_visits * p[m] - h[m];
      ll += h[m] * a[m];
    }
    t.log_lik += ll - st.n_visits * (v_max + std::log(z));
    for (std::size_t i = 0; i < n; ++i) {
      if (!(p[i] >= 1e-14)) continue;
      const double c = st.n_visits * p[i];
      t.hess(i, i) += c;
      for (std::size_t j = 0; j <= i; ++j) t.hess(i, j) -= c * p[j];
    }
  }
  return t;
}

// Subtracts the average of v from every entry.
void centre(std::vector<double>& v) {
  if (v.empty()) return;
  double s = 0.0;
  for (double e : v) s += e;
  s /= static_cast<double>(v.size());
  for (double& e : v) e -= s;
}

double sum_log_diag(const orvek::Matrix& l) {
  double s = 0.0;
  for (std::size_t i = 0; i < l.rows(); ++i) s += std::log(l(i, i));
  return s;
}

}  // namespace

std::optional<orvek::Matrix> cholesky(const orvek::Matrix& a) {
  orvek::ensure_eq(a.rows(), a.cols(), "cholesky needs a square matrix");
  const std::size_t n = a.rows();
  orvek::Matrix l(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = a(i, j);
      for (std::size_t k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      if (i == j) {
        if (!(s > 0.0)) return std::nullopt;
        l(i, i) = std::sqrt(s);
      } else {
        l(i, j) = s / l(j, j);
      }
    }
  }
  return l;
}

std::vector<double> cholesky_solve(const orvek::Matrix& l, std::span<const double> b) {
  orvek::ensure_eq(l.rows(), l.cols(), "cholesky_solve needs a square factor");
  orvek::ensure_eq(b.size(), l.rows(), "cholesky_solve right-hand side does not match the factor");
  const std::size_t n = l.rows();
  std::vector<double> z(b.begin(), b.end());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) z[i] -= l(i, k) * z[k];
    z[i] /= l(i, i);
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t k = i + 1; k < n; ++k) z[i] -= l(k, i) * z[k];
    z[i] /= l(i, i);
  }
  return z;
}

// ---- DensityOfStates ----------------------------------------------------------------------------

struct DensityOfStates::Fit {
  std::vector<double> x;
  std::vector<double> sd;
  double evidence = 0.0;
};

DensityOfStates::DensityOfStates(std::size_t n_bins, double e_lo, double e_hi) {
  const std::size_t n = n_bins < 4 ? 4 : n_bins;
  lo_ = e_lo;
  width_ = orvek::max_num((e_hi - e_lo) / static_cast<double>(n), 1e-9);
  visited_.assign(n, false);
  mean_.assign(n, 0.0);
  sd_.assign(n, 1.0);
  histogram_.assign(n, 0.0);
  weights_.assign(n, 0.0);
}

std::size_t DensityOfStates::bin(double e) const { return bin_of(e, lo_, width_, mean_.size()); }

void DensityOfStates::observe(double e) {
  if (!std::isfinite(e)) return;
  const std::size_t b = bin(e);
  histogram_[b] += 1.0;
  visited_[b] = true;
  pending_ = orvek::sat_add(pending_, 1);
}

DosDraw DensityOfStates::draw(orvek::Rng& rng) {
  const std::size_t n = mean_.size();
  const double nd = static_cast<double>(n);
  const double z_a = box_muller(rng);
  const double z_b = box_muller(rng);
  std::vector<double> values(n);
  double r = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    r = 0.8 * r + 0.6 * box_muller(rng);
    values[i] = mean_[i] + sd_[i] * (z_b * (static_cast<double>(i) - 0.5 * nd) / nd + 0.5 * z_a + 0.5 * r);
  }
  weights_ = values;
  std::size_t top = n - 1;
  for (std::size_t i = n; i-- > 0;) {
    if (visited_[i]) {
      top = i;
      break;
    }
  }
  return DosDraw{std::move(values), lo_, width_, top};
}

std::pair<double, double> DensityOfStates::temperature(double e) const {
  const std::size_t n = mean_.size();
  const std::size_t c_max = n >= 3 ? n - 2 : 1;
  std::size_t c = bin(e);
  if (c < 1) c = 1;
  if (c > c_max) c = c_max;
  const double slope = (mean_[c + 1] - mean_[c - 1]) / (2.0 * width_);
  // A NaN slope counts as flat: a temperature must never come back as NaN.
  if (!(slope > 1e-9)) return {kInf, kInf};
  const double sd_slope = (sd_[c + 1] + sd_[c - 1]) / (2.0 * width_);
  return {1.0 / slope, sd_slope / (slope * slope)};
}

void DensityOfStates::clear_stage() {
  std::fill(histogram_.begin(), histogram_.end(), 0.0);
  pending_ = 0;
}

bool DensityOfStates::refresh() {
  if (pending_ == 0) return false;
  stages_.push_back(Stage{weights_, histogram_});
  if (stages_.size() > kMaxStages) stages_.pop_front();

  constexpr int kCandidates = 7;
  std::optional<Fit> best;
  for (int c = 0; c < kCandidates; ++c) {
    std::optional<Fit> fit = fit_with_scale(0.05 * std::pow(4.0, c - 3));
    if (fit && (!best || fit->evidence > best->evidence)) best = std::move(fit);
  }
  clear_stage();
  if (!best) return false;

  const double shift = best->x[0];
  for (std::size_t m = 0; m < mean_.size(); ++m) mean_[m] = best->x[m] - shift;
  sd_ = std::move(best->sd);
  refresh_count_ = orvek::sat_add(refresh_count_, 1);
  return true;
}

std::optional<DensityOfStates::Fit> DensityOfStates::fit_with_scale(double scale) const {
  constexpr int kMaxNewton = 40;
  constexpr double kMaxStep = 2.0;
  const std::size_t n = mean_.size();

  std::vector<ActiveStage> active;
  double total = 0.0;
  for (const Stage& st : stages_) {
    double n_k = 0.0;
    for (double h : st.histogram) n_k += h;
    total += n_k;
    if (n_k > 0.0) active.push_back(ActiveStage{&st.weights, &st.histogram, n_k});
  }
  if (!(total > 0.0)) return std::nullopt;

  const orvek::Matrix prior = prior_precision(n, scale);
  // The offset of x is a gauge: the likelihood sees only differences, D annihilates constants, and
  // the 1e-8 ridge is smallest exactly at zero average. The Newton step along the offset is that
  // ridge's 1e8-fold amplified pull (plus amplified rounding), which the clamp would spread over every
  // bin and stall the fit; so the offset is held at its optimum (x centred) and the step is taken on
  // the differences only.
  std::vector<double> x = mean_;
  centre(x);
  for (int it = 0; it < kMaxNewton; ++it) {
    std::optional<Terms> t = posterior_terms(x, prior, active);
    if (!t) return std::nullopt;
    std::optional<orvek::Matrix> l = cholesky(t->hess);
    if (!l) return std::nullopt;
    std::vector<double> step = cholesky_solve(*l, t->grad);
    centre(step);
    bool small = true;
    for (std::size_t m = 0; m < n; ++m) {
      // Clamped by comparison so that a NaN step stays NaN (and fails the evidence test below).
      double d = step[m];
      if (d > kMaxStep) d = kMaxStep;
      if (d < -kMaxStep) d = -kMaxStep;
      x[m] -= d;
      if (!(std::fabs(d) < 1e-9)) small = false;
    }
    centre(x);
    if (small) break;
  }

  std::optional<Terms> t = posterior_terms(x, prior, active);
  if (!t) return std::nullopt;
  std::optional<orvek::Matrix> l_h = cholesky(t->hess);
  if (!l_h) return std::nullopt;
  std::optional<orvek::Matrix> l_p = cholesky(prior);
  if (!l_p) return std::nullopt;
  const std::vector<double> px = orvek::matvec(prior, x);
  const double evidence =
      t->log_lik - 0.5 * orvek::dot(x, px) + sum_log_diag(*l_p) - sum_log_diag(*l_h);
  if (!std::isfinite(evidence)) return std::nullopt;

  // ln g is known only up to a constant: its plain posterior spread along the offset is the
  // ridge's, about 1e4/√n in every bin whatever the data. The spread is therefore taken relative to
  // the visit-weighted average π·x of the estimate (π_m = share of all stored visits in bin m), as the
  // diagonal of (I − 1πᵀ)·H⁻¹·(I − π 1ᵀ): column m solves H·y = e_m − π (a right-hand side free of the
  // offset direction) and gives y_m − π·y. Bins the data pin down get small spreads; bins reached only
  // through the prior keep the uncertainty of that extrapolation.
  std::vector<double> share(n, 0.0);
  for (const ActiveStage& st : active)
    for (std::size_t m = 0; m < n; ++m) share[m] += (*st.histogram)[m];
  for (double& v : share) v /= total;

  Fit fit{x, std::vector<double>(n), evidence};
  std::vector<double> rhs(n);
  for (std::size_t m = 0; m < n; ++m) {
    for (std::size_t j = 0; j < n; ++j) rhs[j] = -share[j];
    rhs[m] += 1.0;
    const std::vector<double> y = cholesky_solve(*l_h, rhs);
    fit.sd[m] = std::sqrt(orvek::max_num(y[m] - orvek::dot(share, y), 1e-12));
  }
  return fit;
}

// ---- EnergyBias ---------------------------------------------------------------------------------

std::optional<EnergyBias> EnergyBias::from_sample(std::span<const double> energies,
                                                  std::size_t n_bins, double t) {
  constexpr std::size_t kMinSample = 32;
  std::vector<double> kept;
  for (double e : energies)
    if (std::isfinite(e)) kept.push_back(e);
  if (kept.size() < kMinSample) return std::nullopt;

  const double m = static_cast<double>(kept.size());
  double sum = 0.0;
  for (double e : kept) sum += e;
  const double mean = sum / m;
  double ss = 0.0;
  for (double e : kept) ss += (e - mean) * (e - mean);
  const double variance = ss / m;
  const double sd = std::sqrt(variance);
  if (!(variance > 0.0) || std::isinf(sd)) return std::nullopt;

  double e_min = kept[0], e_max = kept[0];
  for (double e : kept) {
    e_min = orvek::min_num(e_min, e);
    e_max = orvek::max_num(e_max, e);
  }
  const std::size_t n = n_bins < 8 ? 8 : n_bins;

  EnergyBias bias;
  bias.values_.assign(n, 0.0);
  bias.lo_ = e_min - sd;
  bias.width_ = orvek::max_num(((e_max + sd) - (e_min - sd)) / static_cast<double>(n), 1e-9);
  bias.w0_ = sd / 100.0;
  bias.gamma_ = orvek::max_num(sd / orvek::max_num(t, 1e-12) + 1.0, 1.000000001);
  bias.sigma_ = 1.5;
  return bias;
}

std::size_t EnergyBias::bin(double e) const { return bin_of(e, lo_, width_, values_.size()); }

void EnergyBias::deposit(double e, double t) {
  if (!std::isfinite(e)) return;
  const std::size_t n = values_.size();
  const double a = (e - lo_) / width_;
  const double f = std::floor(a);
  std::size_t b = 0;
  if (f >= static_cast<double>(n)) b = n - 1;
  else if (f > 0.0) b = static_cast<std::size_t>(f);
  const double height =
      w0_ * std::exp(-values_[b] / (orvek::max_num(t, 1e-12) * (gamma_ - 1.0)));
  if (!(height > 0.0) || !std::isfinite(height)) return;

  // The offsets run in floating point: f may lie far outside the grid (or be infinite), where
  // integer arithmetic would overflow.
  const int k = static_cast<int>(std::ceil(3.0 * sigma_));
  for (int i = -k; i <= k; ++i) {
    const double r = f + static_cast<double>(i);
    if (!(r >= 0.0 && r < static_cast<double>(n))) continue;
    const double u = (r + 0.5 - a) / sigma_;
    values_[static_cast<std::size_t>(r)] += height * std::exp(-0.5 * (u * u));
  }
  deposits_ = orvek::sat_add(deposits_, 1);
}

double EnergyBias::delta(double e_from, double e_to, double t) const {
  return (values_[bin(e_to)] - values_[bin(e_from)]) / orvek::max_num(t, 1e-12);
}

double EnergyBias::peak() const {
  double best = 0.0;
  for (double v : values_)
    if (v > best) best = v;
  return best;
}

// ---- cut weight ---------------------------------------------------------------------------------

std::optional<std::pair<double, double>> cut_from(std::span<const double> energies, double q) {
  constexpr std::size_t kMinSample = 8;
  if (energies.size() < kMinSample) return std::nullopt;
  std::vector<double> s;
  for (double e : energies)
    if (std::isfinite(e)) s.push_back(e);
  if (s.size() < kMinSample) return std::nullopt;
  std::sort(s.begin(), s.end());

  const double last = static_cast<double>(s.size() - 1);
  const auto at = [&](double frac) {
    const std::uint64_t i = orvek::to_u64_sat(orvek::round_half_away(frac * last));
    return s[i < s.size() ? static_cast<std::size_t>(i) : s.size() - 1];
  };
  const double qc = orvek::min_num(orvek::max_num(q, 0.01), 0.99);
  const double cut = at(qc);
  const double cut_width = orvek::max_num(0.25 * (at(0.9) - at(0.1)), 0.05);
  return std::pair{cut, cut_width};
}

double CutWeight::cost(double e) const {
  if (std::isnan(e)) return e;
  const std::vector<double>& v = draw.values;
  const std::size_t n = v.size();
  double c;
  if (e < draw.lo) {
    orvek::ensure_index(1, n);
    c = v[0] - (draw.lo + 0.5 * draw.width - e) * (v[1] - v[0]) / draw.width;
  } else if (e >= draw.lo + (static_cast<double>(draw.top) + 1.0) * draw.width) {
    orvek::ensure_index(draw.top, n);
    c = v[draw.top];
  } else {
    orvek::ensure_index(0, n);
    const std::uint64_t b = orvek::to_u64_sat(std::floor((e - draw.lo) / draw.width));
    c = v[b < n - 1 ? static_cast<std::size_t>(b) : n - 1];
  }
  return c + orvek::max_num(e - cut, 0.0) / orvek::max_num(cut_width, 1e-9);
}

double CutWeight::accept_prob(double e_old, double e_new, double extra) const {
  const double from = std::isnan(e_old) ? kInf : e_old;
  const double d = cost(e_new) - cost(from) + extra;
  if (std::isnan(d)) return 0.0;
  if (d <= 0.0) return 1.0;
  return std::exp(-d);
}

}  // namespace tamsel::dos
