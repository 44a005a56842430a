/*
 * Builds displacement moves for a flat cluster state through its smooth local descriptors, each
 * returning new coordinates and leaving x untouched. `step_away` compares every point's power
 * spectrum with spectra of icosahedral, fcc and hcp template clusters, sets per-point target
 * spectra, and solves ridge least squares through `jacobian_z` for one step, with rigid motion
 * removed and its RMS length capped. `step_away_cloud` dispatches. With a species or mobile list
 * it pulls three-body invariants toward per-species centroids. Otherwise it makes a fivefold-axis
 * move, whose form depends on whether the cluster has fewer than 14 points.
 */
#include "descriptors/soap_push.hpp"

#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "descriptors/fivefold.hpp"
#include "descriptors/structure.hpp"

namespace tamsel::soap_push {

// The pushes are built from the spectra's own kernels.
using namespace soap;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double squared_distance(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double d = a[k] - b[k];
    s += d * d;
  }
  return s;
}

// Sum of all squared coordinates divided by the point count (at least 1), so the mean squared
// per-point length; d = (3,4,0, 0,0,0) with n = 2 gives 25 / 2.
double mean_square_per_point(std::span<const double> d, std::size_t n) {
  double s = 0.0;
  for (double v : d) s += v * v;
  return s / static_cast<double>(n > 1 ? n : 1);
}

// A fivefold result that moves no coordinate by more than 1e-12 is no move at all.
std::vector<double> unless_negligible(std::span<const double> x, std::vector<double> result) {
  // Any coordinate differing by more than 1e-12 keeps the result; otherwise a fresh copy of x is
  // returned.
  for (std::size_t k = 0; k < x.size(); ++k)
    if (std::fabs(result[k] - x[k]) > 1e-12) return result;
  return {x.begin(), x.end()};
}

// Columns of z are p spectrum entries followed by m three-body invariants. Only the invariant
// columns of mobile points get a nonzero residual. The zero residual on spectrum rows makes the
// solver also resist changing the spectra.
std::vector<double> centroid_regime(std::span<const double> x, const SoapParams& settings,
                                    Species species, std::optional<std::span<const std::size_t>> mobile,
                                    double cap) {
  const orvek::Matrix z = local_nu3_z(x, settings, species);
  const std::size_t n = z.rows(), d = z.cols();
  if (n == 0 || d == 0) return {x.begin(), x.end()};
  const std::size_t channels = neighbor_channels(species).size();
  const std::size_t p = channels * spectrum_length(settings.n_max, settings.l_max);
  // m per point must match the rows per point of `jacobian_nu3_z` (channels * dim) for the row
  // copy below.
  const std::size_t m = d - p;
  const std::vector<bool> movable = mobile_mask(n, mobile);
  auto species_of = [&](std::size_t i) -> std::uint32_t { return i < species.size() ? species[i] : 0; };

  // Groups in order of first appearance among the mobile points; each centroid is the mean of
  // its mobile rows.
  std::vector<std::uint32_t> labels;
  // Immobile points keep group 0 here, but their rows are never read through it.
  std::vector<std::size_t> group_of(n, 0);
  std::vector<std::vector<double>> centroid;
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < n; ++i) {
    if (!movable[i]) continue;
    std::size_t g = 0;
    while (g < labels.size() && labels[g] != species_of(i)) ++g;
    if (g == labels.size()) {
      labels.push_back(species_of(i));
      centroid.emplace_back(d, 0.0);
      members.push_back(0);
    }
    group_of[i] = g;
    for (std::size_t k = 0; k < d; ++k) centroid[g][k] += z(i, k);
    ++members[g];
  }
  // Each group was created when a point joined, so members[g] is at least 1.
  for (std::size_t g = 0; g < labels.size(); ++g)
    for (double& v : centroid[g]) v /= static_cast<double>(members[g]);

  // The target moves only the three-body blocks of mobile points; the residual is zero elsewhere.
  std::vector<double> r(n * d, 0.0);
  double spread = 0.0;
  std::size_t terms = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!movable[i]) continue;
    for (std::size_t k = p; k < d; ++k) {
      const double e = centroid[group_of[i]][k] - z(i, k);
      r[i * d + k] = e;
      spread += e * e;
      ++terms;
    }
  }
  // RMS of the residual entries; below 0.05 the invariants already sit near their centroids and no
  // move is made.
  if (terms == 0 || std::sqrt(spread / static_cast<double>(terms)) < 0.05) return {x.begin(), x.end()};

  orvek::Matrix j(n * d, 3 * n, 0.0);
  if (x.size() >= 3) {
    const orvek::Matrix jp = jacobian_z(x, settings, species);
    const orvek::Matrix jn = jacobian_nu3_z(x, settings, species);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t q = 0; q < p; ++q)
        for (std::size_t c = 0; c < 3 * n; ++c) j(i * d + q, c) = jp(i * p + q, c);
      for (std::size_t q = 0; q < m; ++q)
        for (std::size_t c = 0; c < 3 * n; ++c) j(i * d + p + q, c) = jn(i * m + q, c);
    }
  }

  bool all_mobile = true;
  for (bool b : movable) all_mobile = all_mobile && b;
  std::vector<double> delta;
  if (all_mobile) {
    delta = tikhonov_jtj(j, r);
    strip_rigid(x, delta);
  } else {
    // Zeroing a pinned point's residual rows and Jacobian columns leaves only the ridge term on
    // its coordinates. Its displacement is still set to zero explicitly, and `strip_rigid` is
    // skipped because it would move pinned points.
    for (std::size_t a = 0; a < n; ++a) {
      if (movable[a]) continue;
      for (std::size_t k = 0; k < d; ++k) r[a * d + k] = 0.0;
      for (std::size_t row = 0; row < j.rows(); ++row)
        for (std::size_t c = 3 * a; c < 3 * a + 3; ++c) j(row, c) = 0.0;
    }
    delta = tikhonov_jtj(j, r);
    for (std::size_t a = 0; a < n; ++a)
      if (!movable[a])
        for (std::size_t c = 3 * a; c < 3 * a + 3; ++c) delta[c] = 0.0;
  }
  // `scale_to_cap` rescales the step to the cap length in both directions, not only downwards.
  return scale_to_cap(x, std::move(delta), cap);
}

// Takes the candidate axis with the smallest residual and its field before the size check.
std::vector<double> small_fivefold(std::span<const double> x, double cap) {
  const std::size_t n = x.size() / 3;
  structure::Vec3 axis{0.0, 0.0, 1.0};
  double best = kInf;
  std::vector<double> field(x.size(), 0.0);
  for (const structure::Vec3& a : fivefold::candidate_axes(x)) {
    fivefold::FivefoldResidual res = fivefold::residual_about(x, a);
    if (res.residual < best) {
      best = res.residual;
      axis = a;
      field = std::move(res.field);
    }
  }
  std::size_t matched = 0;
  for (const fivefold::AxisEntry& e : fivefold::fivefold_axis_table(x))
    if (e.residual < 1.4) ++matched;
  // Fewer than five points or fewer than two table axes with residual below 1.4 give no move.
  if (x.size() < 15 || matched < 2) return {x.begin(), x.end()};
  // A vanishing field (per-point RMS below 1e-8) is replaced by the pentagon break about the
  // chosen axis.
  if (std::sqrt(mean_square_per_point(field, n)) < 1e-8) field = fivefold::pentagon_break(x, axis);
  return unless_negligible(x, scale_to_cap(x, std::move(field), cap));
}

std::vector<double> large_fivefold(std::span<const double> x, double cap, orvek::Rng& rng) {
  std::vector<fivefold::AxisEntry> kept;
  for (const fivefold::AxisEntry& e : fivefold::fivefold_axis_table(x))
    if (e.residual < 1.4) kept.push_back(e);
  if (kept.size() < 2) return {x.begin(), x.end()};
  // Strict < keeps the first axis among equal gaps.
  auto nearest = [&](double target) {
    std::size_t pick = 0;
    double gap = kInf;
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (std::fabs(kept[i].residual - target) < gap) {
        gap = std::fabs(kept[i].residual - target);
        pick = i;
      }
    return kept[pick].axis;
  };
  const structure::Vec3 a1 = nearest(0.9), a2 = nearest(0.99);
  // A coin flip picks between the axes whose residuals lie nearest 0.9 and 0.99, which may be the
  // same axis.
  const structure::Vec3 axis = orvek::random_bool(rng) ? a1 : a2;
  fivefold::FivefoldResidual res = fivefold::residual_about(x, axis);
  // This regime's cap is never below 0.75.
  const double wide_cap = orvek::max_num(cap, 0.75);
  if (res.residual < 1e-8)
    return unless_negligible(x, scale_to_cap(x, fivefold::pentagon_break(x, axis), wide_cap));
  // Only the five most displaced points keep their field, and scaling uses just those as the
  // support.
  concentrate_residual(res.field);
  return unless_negligible(x, scale_support_to_cap(x, std::move(res.field), wide_cap));
}

}  // namespace

// Any kind other than fcc or hcp gives the icosahedral template. The centre sits at the origin as
// point 0, so row 0 is its spectrum in a single channel.
std::vector<double> prototype_spectrum(unsigned kind, const SoapParams& settings) {
  const structure::Template t = kind == kPrototypeFcc   ? structure::Template::Fcc
                                : kind == kPrototypeHcp ? structure::Template::Hcp
                                                        : structure::Template::Ico;
  std::vector<double> cluster{0.0, 0.0, 0.0};
  for (const structure::Vec3& p : structure::template_points(t)) cluster.insert(cluster.end(), p.begin(), p.end());
  const orvek::Matrix s = local_spectra_z(cluster, settings);
  const auto row = s.row(0);
  return {row.begin(), row.end()};
}

std::vector<double> step_away(std::span<const double> x, std::span<const std::size_t> /*list*/,
                              const SoapParams& settings, orvek::Rng& /*rng*/, double cap) {
  orvek::ensure(x.size() % 3 == 0, kStateLengthText);
  const std::size_t n = x.size() / 3;
  const orvek::Matrix s = local_spectra_z(x, settings);
  const std::size_t dim = s.cols();
  orvek::Matrix target(n, dim, 0.0);

  if (n > 0 && dim > 0) {
    const std::vector<double> p_ico = prototype_spectrum(kPrototypeIco, settings);
    const std::vector<double> p_fcc = prototype_spectrum(kPrototypeFcc, settings);
    const std::vector<double> p_hcp = prototype_spectrum(kPrototypeHcp, settings);
    // Soft-min width is 0.15 of the squared ico-fcc prototype distance, floored at 1e-12.
    const double width = orvek::max_num(0.15 * squared_distance(p_ico, p_fcc), 1e-12);

    const std::vector<structure::Vec3> fracs = structure::atom_triplet_fracs(x, n);
    std::vector<double> ico_weight(n, 0.0), fcc_weight(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      fcc_weight[i] = fracs[i][1];
      // A first fraction above 0.8 forces full icosahedral weight without the spectral test.
      if (fracs[i][0] > 0.8) {
        ico_weight[i] = 1.0;
        continue;
      }
      // Soft-min over the three prototypes: the probability of the icosahedral one.
      const double d_ico = squared_distance(s.row(i), p_ico);
      const double d_fcc = squared_distance(s.row(i), p_fcc);
      const double d_hcp = squared_distance(s.row(i), p_hcp);
      // Subtracting the lowest distance makes the largest exponential 1, so the sum cannot
      // underflow. Distances 1, 2, 3 with width 1 give 1, 0.368, 0.135 and q = 0.665, which
      // becomes weight 0.
      const double low = orvek::min_num(orvek::min_num(d_ico, d_fcc), d_hcp);
      const double e_ico = std::exp(-(d_ico - low) / width);
      const double e_fcc = std::exp(-(d_fcc - low) / width);
      const double e_hcp = std::exp(-(d_hcp - low) / width);
      const double q = e_ico / orvek::max_num(e_ico + e_fcc + e_hcp, 1e-300);
      ico_weight[i] = q > 0.85 ? q : 0.0;
    }

    const WeightedMean fcc_mean = mu_weighted(s, fcc_weight, dim);
    // The attractor is the fcc-weighted mean spectrum, or the fcc prototype when those weights sum
    // to at most 1e-12.
    const std::vector<double>& attractor = fcc_mean.weight_sum > 1e-12 ? fcc_mean.mean : p_fcc;
    std::vector<double> clamped(n), rest(n);
    for (std::size_t i = 0; i < n; ++i) {
      clamped[i] = orvek::min_num(orvek::max_num(ico_weight[i], 0.0), 1.0);
      rest[i] = orvek::max_num(1.0 - clamped[i], 0.0);
    }
    const WeightedMean repeller = mu_weighted(s, rest, dim);
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t k = 0; k < dim; ++k) {
        // The non-icosahedral part is reflected away from the repeller through the own spectrum.
        const double own = repeller.weight_sum > 1e-12 ? 2.0 * s(a, k) - repeller.mean[k] : s(a, k);
        target(a, k) = clamped[a] * attractor[k] + (1.0 - clamped[a]) * own;
      }
  }

  // Row-major per point, matching `jacobian_z` row i * P + q.
  std::vector<double> r(n * dim);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t k = 0; k < dim; ++k) r[a * dim + k] = target(a, k) - s(a, k);
  const orvek::Matrix j = jacobian_z(x, settings);
  std::vector<double> delta = tikhonov_jtj(j, r);
  delta.resize(x.size(), 0.0);
  strip_rigid(x, delta);

  // Unlike `scale_to_cap`, this only shrinks: with cap 0.1 and rho 0.4 each value is multiplied by
  // 0.25, while a step below the cap is left as is.
  const double cap_floor = orvek::max_num(cap, 1e-6);
  const double rho = std::sqrt(mean_square_per_point(delta, n));
  if (rho > cap_floor)
    for (double& v : delta) v *= cap_floor / rho;
  std::vector<double> out(x.begin(), x.end());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] += delta[k];
  return out;
}

std::vector<double> step_away_cloud(std::span<const double> x, const SoapParams& settings,
                                    std::optional<Species> species,
                                    std::optional<std::span<const std::size_t>> mobile, double cap,
                                    std::optional<IndexGroups> /*extra*/, orvek::Rng& rng) {
  orvek::ensure(x.size() % 3 == 0, kStateLengthText);
  // Either list selects the centroid regime; a missing species list becomes the empty one-channel
  // span.
  if (species.has_value() || mobile.has_value())
    return centroid_regime(x, settings, species.value_or(Species{}), mobile, cap);
  // Fewer than 42 coordinates means fewer than 14 points.
  if (x.size() < 42) return small_fivefold(x, cap);
  return large_fivefold(x, cap, rng);
}

}  // namespace tamsel::soap_push
