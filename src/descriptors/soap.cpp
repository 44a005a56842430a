/*
 * Builds per-point descriptors of a point cloud from real spherical harmonics and a
 * polynomial-Gaussian radial basis, plus their derivatives in all coordinates and step helpers
 * built on them. tesseral supplies harmonic values and gradients. atom_expand adds each
 * neighbour's radial-times-harmonic terms into one centre's per-channel coefficient blocks and
 * contracts them into power spectra; local_spectra_z and local_nu3_z stack these per point, the
 * latter adding each channel's ace features. The two Jacobians recompute those expansions and
 * apply the chain rule through each neighbour offset.
 */
#include "descriptors/soap.hpp"

#include <algorithm>
#include <cmath>

#include "descriptors/ace.hpp"
#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::soap {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kFourPi = 12.566370614359172;

// (l_max + 1)^2; an l_max so large that the count overflows is an allocation failure.
std::size_t harmonic_count(std::size_t l_max) {
  return orvek::checked_elements(orvek::sat_add(l_max, 1), orvek::sat_add(l_max, 1));
}

// Closed forms up to degree 3 (no Condon-Shortley phase) and their Cartesian gradients.
void closed_forms(double x, double y, double z, std::size_t l_max, Harmonics& h) {
  // The layout matches ylm_real: index l*l + l + m, with negative m (the sine-type forms) below
  // the centre. The polynomial values equal the harmonics only for a unit vector.
  constexpr double c0 = 0.28209479177387814;
  constexpr double c1 = 0.4886025119029199;
  constexpr double c2a = 1.0925484305920792;
  constexpr double c20 = 0.31539156525252005;
  constexpr double c22 = 0.5462742152960396;
  constexpr double c33 = 0.5900435899266435;
  constexpr double c32m = 2.890611442640554;
  constexpr double c31 = 0.4570457994644658;
  constexpr double c30 = 0.3731763325901154;
  constexpr double c32 = 1.445305721320277;
  auto& v = h.values;
  auto& g = h.gradients;
  // h must already hold (l_max + 1)^2 entries; tesseral sizes it before calling. Nothing above
  // degree 3 is written here.
  v[0] = c0;
  g[0] = {0.0, 0.0, 0.0};
  if (l_max < 1) return;
  v[1] = c1 * y;
  g[1] = {0.0, c1, 0.0};
  v[2] = c1 * z;
  g[2] = {0.0, 0.0, c1};
  v[3] = c1 * x;
  g[3] = {c1, 0.0, 0.0};
  if (l_max < 2) return;
  v[4] = c2a * x * y;
  g[4] = {c2a * y, c2a * x, 0.0};
  v[5] = c2a * y * z;
  g[5] = {0.0, c2a * z, c2a * y};
  v[6] = c20 * (2.0 * z * z - x * x - y * y);
  g[6] = {-2.0 * c20 * x, -2.0 * c20 * y, 1.2615662610100802 * z};
  v[7] = c2a * x * z;
  g[7] = {c2a * z, 0.0, c2a * x};
  v[8] = c22 * (x * x - y * y);
  g[8] = {2.0 * c22 * x, -2.0 * c22 * y, 0.0};
  if (l_max < 3) return;
  v[9] = c33 * y * (3.0 * x * x - y * y);
  g[9] = {6.0 * c33 * x * y, c33 * (3.0 * x * x - 3.0 * y * y), 0.0};
  v[10] = c32m * x * y * z;
  g[10] = {c32m * y * z, c32m * x * z, c32m * x * y};
  v[11] = c31 * y * (4.0 * z * z - x * x - y * y);
  g[11] = {-2.0 * c31 * x * y, c31 * (4.0 * z * z - x * x - 3.0 * y * y), 8.0 * c31 * y * z};
  v[12] = c30 * z * (2.0 * z * z - 3.0 * x * x - 3.0 * y * y);
  g[12] = {-6.0 * c30 * x * z, -6.0 * c30 * y * z, c30 * (6.0 * z * z - 3.0 * x * x - 3.0 * y * y)};
  v[13] = c31 * x * (4.0 * z * z - x * x - y * y);
  g[13] = {c31 * (4.0 * z * z - 3.0 * x * x - y * y), -2.0 * c31 * x * y, 8.0 * c31 * x * z};
  v[14] = c32 * z * (x * x - y * y);
  g[14] = {2.0 * c32 * x * z, -2.0 * c32 * y * z, c32 * (x * x - y * y)};
  v[15] = c33 * x * (x * x - 3.0 * y * y);
  g[15] = {c33 * (3.0 * x * x - 3.0 * y * y), -6.0 * c33 * x * y, 0.0};
}

// Label of point j: its entry in the species list, 0 beyond the end.
std::uint32_t label_of(Species species, std::size_t j) { return j < species.size() ? species[j] : 0; }

// Position of point j's label among the channels; 0 when the label is not a channel.
std::size_t channel_of(const std::vector<std::uint32_t>& channels, Species species, std::size_t j) {
  // channels is sorted, so lower_bound finds the label. With species {3, 7}, a point past the end
  // of the list gets label 0, which is not a channel, so it falls into channel 0, the one for
  // label 3.
  const std::uint32_t label = label_of(species, j);
  const auto it = std::lower_bound(channels.begin(), channels.end(), label);
  return (it != channels.end() && *it == label) ? static_cast<std::size_t>(it - channels.begin()) : 0;
}

// Requires positions for n points and a centre below n.
void check_points(std::span<const double> positions, std::size_t i, std::size_t n) {
  // Needs 3n position values. The n > 0 guard stops 3n - 1 wrapping round, and with n = 0 the
  // check on i then fails for any centre.
  if (n > 0) orvek::ensure_index(orvek::sat_mul(3, n) - 1, positions.size());
  orvek::ensure_index(i, n);
}

// The cosine cutoff, the Gaussian and t = r / r_cut of one neighbour distance.
struct RadialBase {
  double fc = 0.0;
  double gauss = 0.0;
  double t = 0.0;
};

RadialBase radial_base(double r, double r_cut) {
  // The Gaussian width is a third of the cutoff. fc falls from 1 at r = 0 to 0 at r = r_cut, and t
  // is clamped to [0, 1] before it is raised to powers t^n.
  const double sigma = r_cut / 3.0;
  const double q = r / sigma;
  return {0.5 * (std::cos(kPi * r / r_cut) + 1.0), std::exp(-0.5 * (q * q)),
          orvek::min_num(1.0, orvek::max_num(0.0, r / r_cut))};
}

std::size_t degree_of(std::size_t k) {
  // Finds the l with l^2 <= k < (l + 1)^2; for example, k = 5 gives l = 2.
  std::size_t l = 0;
  while ((l + 1) * (l + 1) <= k) ++l;
  return l;
}

// Index of the radial pair (a, b), a <= b, in the order a ascending, b = a .. n_max - 1.
std::size_t pair_offset(std::size_t a, std::size_t b, std::size_t n_max) {
  // With n_max = 3, the pairs (0,0), (0,1), (0,2), (1,1), (1,2), (2,2) map to 0 through 5; for
  // (2,2) that is 6 - 1 + 0 = 5. This is the order atom_expand writes spectra in.
  return a * n_max - (a > 0 ? a * (a - 1) / 2 : 0) + (b - a);
}

// (I - u u^T) g: the part of g normal to u.
std::array<double, 3> tangential(const std::array<double, 3>& u, const std::array<double, 3>& g) {
  const double along = u[0] * g[0] + u[1] * g[1] + u[2] * g[2];
  return {g[0] - u[0] * along, g[1] - u[1] * along, g[2] - u[2] * along};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Harmonics

std::vector<double> ylm_real(std::array<double, 3> r, std::size_t l_max) {
  const double x = r[0], y = r[1], z = r[2];
  const std::size_t size = harmonic_count(l_max);
  const std::size_t lp = l_max + 1;
  // Associated Legendre table P[l][m], row-major with stride l_max + 1.
  std::vector<double> p(size, 0.0);
  // Only entries with m <= l are ever set; the rest of each row stays 0.
  auto P = [&](std::size_t l, std::size_t m) -> double& { return p[l * lp + m]; };
  // For a unit input, rho is sin(theta) and z is cos(theta), so the recurrences below run in
  // cos(theta), with the diagonal terms carrying the -(2m - 1) factor.
  const double rho = std::sqrt(x * x + y * y);
  P(0, 0) = 1.0;
  for (std::size_t m = 1; m <= l_max; ++m)
    P(m, m) = -(2.0 * static_cast<double>(m) - 1.0) * rho * P(m - 1, m - 1);
  for (std::size_t m = 0; m < l_max; ++m)
    P(m + 1, m) = (2.0 * static_cast<double>(m) + 1.0) * z * P(m, m);
  // Rows are filled in dependency order: diagonal P(m, m), then P(m + 1, m) from it, then each
  // P(l, m) from the two rows below. Every value read therefore already exists.
  for (std::size_t l = 2; l <= l_max; ++l)
    for (std::size_t m = 0; m + 2 <= l; ++m) {
      const double dl = static_cast<double>(l), dm = static_cast<double>(m);
      P(l, m) = ((2.0 * dl - 1.0) * z * P(l - 1, m) - (dl + dm - 1.0) * P(l - 2, m)) / (dl - dm);
    }

  std::vector<double> cs(lp, 1.0), sn(lp, 0.0);
  // cos(m phi) and sin(m phi) come from angle addition on phi's own cosine and sine. On the z axis
  // phi is undefined and they stay 1 and 0, where P(l, m) for m > 0 already carries a factor of
  // rho.
  if (rho > 1e-14 && l_max >= 1) {
    cs[1] = x / rho;
    sn[1] = y / rho;
    for (std::size_t m = 2; m <= l_max; ++m) {
      cs[m] = cs[1] * cs[m - 1] - sn[1] * sn[m - 1];
      sn[m] = cs[1] * sn[m - 1] + cs[m - 1] * sn[1];
    }
  }

  std::vector<double> out(size, 0.0);
  for (std::size_t l = 0; l <= l_max; ++l) {
    const double norm = std::sqrt((2.0 * static_cast<double>(l) + 1.0) / kFourPi);
    // Order m = 0 sits at l*l + l, with the cosine part at +m and the sine part at -m.
    const std::size_t centre = l * l + l;
    out[centre] = norm * P(l, 0);
    for (std::size_t m = 1; m <= l; ++m) {
      // sqrt(2 (l - m)! / (l + m)!) without forming either factorial.
      double ratio = 1.0;
      // For example, with l = 2 and m = 1, j runs over 2 and 3, giving ratio = 1/6 = 1!/3!.
      for (std::size_t j = l - m + 1; j <= l + m; ++j) ratio *= 1.0 / static_cast<double>(j);
      const double k = std::sqrt(2.0 * ratio);
      out[centre + m] = k * norm * P(l, m) * cs[m];
      out[centre - m] = k * norm * P(l, m) * sn[m];
    }
  }
  return out;
}

Harmonics tesseral(std::array<double, 3> u, std::size_t l_max) {
  const std::size_t size = harmonic_count(l_max);
  Harmonics h;
  // Degrees up to 3 use exact closed forms; higher degrees use the recurrence with numerical
  // gradients.
  if (l_max <= 3) {
    h.values.assign(size, 0.0);
    h.gradients.assign(size, {0.0, 0.0, 0.0});
    closed_forms(u[0], u[1], u[2], l_max, h);
    return h;
  }
  h.values = ylm_real(u, l_max);
  h.gradients.assign(size, {0.0, 0.0, 0.0});
  constexpr double step = 1e-7;
  // Renormalising each displaced point keeps the difference on the sphere, so these gradients
  // have, to rounding, no radial part, unlike the closed-form ones. Both Jacobians pass gradients
  // through tangential, which makes the two paths agree.
  auto on_sphere = [](std::array<double, 3> v) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 1e-15)
      for (double& c : v) c /= len;
    return v;
  };
  for (std::size_t axis = 0; axis < 3; ++axis) {
    std::array<double, 3> up = u, down = u;
    up[axis] += step;
    down[axis] -= step;
    const std::vector<double> plus = ylm_real(on_sphere(up), l_max);
    const std::vector<double> minus = ylm_real(on_sphere(down), l_max);
    // Central difference over twice the step.
    for (std::size_t k = 0; k < size; ++k) h.gradients[k][axis] = (plus[k] - minus[k]) / 2e-7;
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Expansion and spectra

std::vector<std::uint32_t> neighbor_channels(Species species) {
  std::vector<std::uint32_t> out(species.begin(), species.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // An empty species list still yields one channel, label 0, so every point has a channel.
  if (out.empty()) out.push_back(0);
  return out;
}

// Pairs a <= b of radial indices, times l_max + 1 degrees. For example, n_max = 3 and l_max = 2
// give 6 * 3 = 18 values per channel.
std::size_t spectrum_length(std::size_t n_max, std::size_t l_max) {
  // n_max (n_max + 1) / 2 without overflow in the product's halving.
  const std::size_t pairs = (n_max % 2 == 0) ? orvek::sat_mul(n_max / 2, orvek::sat_add(n_max, 1))
                                             : orvek::sat_mul(n_max, orvek::sat_add(n_max, 1) / 2);
  return orvek::checked_elements(pairs, orvek::sat_add(l_max, 1));
}

Expansion atom_expand(std::span<const double> positions, std::size_t i, std::size_t n,
                      std::size_t n_max, std::size_t l_max, double r_cut, Species species) {
  check_points(positions, i, n);
  const std::vector<std::uint32_t> channels = neighbor_channels(species);
  const std::size_t block = harmonic_count(l_max);
  const std::size_t per_channel = orvek::checked_elements(n_max, block);
  Expansion e;
  // Layout is channel, then radial index, then harmonic index, so a coefficient sits at ch *
  // per_channel + nn * block + k.
  e.coefficients.assign(orvek::checked_elements(channels.size(), per_channel), 0.0);

  const double xi = positions[3 * i], yi = positions[3 * i + 1], zi = positions[3 * i + 2];
  for (std::size_t j = 0; j < n; ++j) {
    const double dx = positions[3 * j] - xi, dy = positions[3 * j + 1] - yi,
                 dz = positions[3 * j + 2] - zi;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Skips the centre itself, any point on top of it, and neighbours at or beyond the cutoff.
    if (r >= r_cut || r < 1e-12) continue;
    const std::size_t ch = channel_of(channels, species, j);
    const std::vector<double> y = tesseral({dx / r, dy / r, dz / r}, l_max).values;
    const RadialBase rb = radial_base(r, r_cut);
    // tn holds t^nn, so radial function nn is t^nn times the Gaussian times the cutoff.
    double tn = 1.0;
    for (std::size_t nn = 0; nn < n_max; ++nn) {
      const double radial = tn * rb.gauss * rb.fc;
      double* c = e.coefficients.data() + ch * per_channel + nn * block;
      for (std::size_t k = 0; k < block; ++k) c[k] += radial * y[k];
      tn *= rb.t;
    }
  }

  const std::size_t d = spectrum_length(n_max, l_max);
  e.spectrum.reserve(orvek::checked_elements(channels.size(), d));
  // Spectra couple radial pairs only within one channel. Each value sums c(a, lm) c(b, lm) over
  // the 2l + 1 orders of degree l, at indices l*l to l*l + 2l.
  for (std::size_t ch = 0; ch < channels.size(); ++ch) {
    const double* c = e.coefficients.data() + ch * per_channel;
    for (std::size_t a = 0; a < n_max; ++a)
      for (std::size_t b = a; b < n_max; ++b)
        for (std::size_t l = 0; l <= l_max; ++l) {
          double p = 0.0;
          for (std::size_t k = l * l; k <= l * l + 2 * l; ++k) p += c[a * block + k] * c[b * block + k];
          e.spectrum.push_back(p);
        }
  }
  return e;
}

orvek::Matrix local_spectra_z(std::span<const double> positions, const SoapParams& params,
                              Species species) {
  const std::size_t n = positions.size() / 3;
  const std::size_t width =
      orvek::checked_elements(neighbor_channels(species).size(), spectrum_length(params.n_max, params.l_max));
  orvek::Matrix out(n, width);
  // With fewer than two whole points, or a cutoff that is not positive or is NaN, every row stays
  // zero.
  if (positions.size() < 6 || !(params.r_cut > 0.0)) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const Expansion e = atom_expand(positions, i, n, params.n_max, params.l_max, params.r_cut, species);
    // Each spectrum holds exactly width values: the number of channels times spectrum_length.
    std::copy(e.spectrum.begin(), e.spectrum.end(), out.row(i).begin());
  }
  return out;
}

orvek::Matrix local_nu3_z(std::span<const double> positions, const SoapParams& params,
                          Species species) {
  const std::size_t n = positions.size() / 3;
  const std::size_t n_ch = neighbor_channels(species).size();
  const std::size_t d = orvek::checked_elements(n_ch, spectrum_length(params.n_max, params.l_max));
  const std::size_t m = ace::dim(params.n_max, params.l_max);
  const std::size_t per_channel = orvek::checked_elements(params.n_max, harmonic_count(params.l_max));
  // Row layout: the d spectrum values, then each channel's m ace values starting at column d + ch
  // * m.
  orvek::Matrix out(n, orvek::sat_add(d, orvek::checked_elements(n_ch, m)));
  if (positions.size() < 6 || !(params.r_cut > 0.0)) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const Expansion e = atom_expand(positions, i, n, params.n_max, params.l_max, params.r_cut, species);
    auto row = out.row(i);
    std::copy(e.spectrum.begin(), e.spectrum.end(), row.begin());
    for (std::size_t ch = 0; ch < n_ch; ++ch) {
      // Each channel's coefficient block is handed to ace on its own.
      const auto slice = std::span<const double>(e.coefficients).subspan(ch * per_channel, per_channel);
      const std::vector<double> b = ace::from_c(slice, params.n_max, params.l_max);
      std::copy(b.begin(), b.end(), row.begin() + static_cast<std::ptrdiff_t>(d + ch * m));
    }
  }
  return out;
}


// ---------------------------------------------------------------------------------------------
// Jacobians

void accumulate_dp(orvek::Matrix& jacobian, std::size_t row0, std::size_t n_max, std::size_t l_max,
                   std::size_t block, std::span<const double> coefficients, double delta, std::size_t s,
                   std::size_t k, std::size_t col) {
  const std::size_t l = degree_of(k);
  const std::size_t lp = l_max + 1;
  orvek::ensure_index(s, n_max);
  orvek::ensure_index(k, block);
  orvek::ensure_index(l, lp);
  orvek::ensure_index(col, jacobian.cols());
  // Rows row0 through row0 + spectrum_length - 1 form one channel's spectrum block. coefficients
  // must hold that channel's whole n_max x block slice.
  orvek::ensure_index(orvek::sat_add(row0, spectrum_length(n_max, l_max)) - 1, jacobian.rows());
  orvek::ensure_index(orvek::checked_elements(n_max, block) - 1, coefficients.size());
  const auto c = [&](std::size_t n) { return coefficients[n * block + k]; };
  // p(n, n', l) = sum over m of c(n, lm) c(n', lm): only the pairs holding s change.
  for (std::size_t a = 0; a < s; ++a) jacobian(row0 + pair_offset(a, s, n_max) * lp + l, col) += c(a) * delta;
  // The diagonal pair (s, s) is quadratic in c(s), hence the factor 2. Only the row for k's own
  // degree l receives anything.
  jacobian(row0 + pair_offset(s, s, n_max) * lp + l, col) += 2.0 * c(s) * delta;
  for (std::size_t b = s + 1; b < n_max; ++b)
    jacobian(row0 + pair_offset(s, b, n_max) * lp + l, col) += c(b) * delta;
}

orvek::Matrix jacobian_z(std::span<const double> positions, const SoapParams& params, Species species) {
  const std::size_t n = positions.size() / 3;
  const std::vector<std::uint32_t> channels = neighbor_channels(species);
  const std::size_t n_max = params.n_max, l_max = params.l_max;
  const double r_cut = params.r_cut;
  const std::size_t per_channel_spectrum = spectrum_length(n_max, l_max);
  const std::size_t width = orvek::checked_elements(channels.size(), per_channel_spectrum);
  // Rows hold each point i's spectrum block starting at i * width; columns are the 3n coordinates.
  orvek::Matrix jac(orvek::checked_elements(n, width), orvek::checked_elements(n, 3));
  if (positions.size() < 6 || !(r_cut > 0.0)) return jac;

  const std::size_t block = harmonic_count(l_max);
  const std::size_t per_channel = orvek::checked_elements(n_max, block);
  std::vector<std::vector<double>> coeffs;
  coeffs.reserve(n);
  // All centres are expanded first, because each neighbour term needs its centre's full
  // coefficients.
  for (std::size_t i = 0; i < n; ++i)
    coeffs.push_back(atom_expand(positions, i, n, n_max, l_max, r_cut, species).coefficients);

  const double sigma = r_cut / 3.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const std::array<double, 3> d = {positions[3 * j] - positions[3 * i], positions[3 * j + 1] - positions[3 * i + 1],
                                       positions[3 * j + 2] - positions[3 * i + 2]};
      const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (!(r >= 1e-12 && r < r_cut)) continue;
      const std::size_t ch = channel_of(channels, species, j);
      const std::array<double, 3> u = {d[0] / r, d[1] / r, d[2] / r};
      const Harmonics h = tesseral(u, l_max);
      const double sn = std::sin(kPi * r / r_cut), cs = std::cos(kPi * r / r_cut);
      const double fc = 0.5 * (cs + 1.0);
      const double gauss = std::exp(-0.5 * ((r / sigma) * (r / sigma)));
      const double t = orvek::min_num(1.0, r / r_cut);
      // Neighbour j only changes coefficients of its own channel ch at centre i, so only that
      // spectrum block is touched.
      const std::size_t row0 = i * width + ch * per_channel_spectrum;
      const std::span<const double> centre = std::span<const double>(coeffs[i]).subspan(ch * per_channel, per_channel);
      std::vector<std::array<double, 3>> proj(block);
      for (std::size_t k = 0; k < block; ++k) proj[k] = tangential(u, h.gradients[k]);
      double tn = 1.0;
      for (std::size_t s = 0; s < n_max; ++s) {
        // radial is R_s = t^s g f. bracket is the derivative of t^s g, using d(t^s)/dr = s t^s / r
        // and dg/dr = -r g / sigma^2. slope then adds t^s g f', with f' = -(pi / (2 r_cut)) sin(pi
        // r / r_cut).
        const double radial = tn * gauss * fc;
        const double bracket =
            r <= 1e-15 ? 0.0 : (static_cast<double>(s) / r - r / (sigma * sigma)) * tn * gauss;
        const double slope = bracket * fc - tn * gauss * (kPi / (2.0 * r_cut)) * sn;
        for (std::size_t k = 0; k < block; ++k)
          for (std::size_t a = 0; a < 3; ++a) {
            // This is the derivative of R_s(r) Y_k(u) with respect to d = x_j - x_i: the radial
            // slope along u, plus R_s times the tangential harmonic gradient divided by r.
            const double delta = u[a] * slope * h.values[k] + radial * proj[k][a] / r;
            accumulate_dp(jac, row0, n_max, l_max, block, centre, delta, s, k, 3 * j + a);
            // The centre enters d with the opposite sign, so its columns get the negated term. As
            // a result, moving every point together leaves each row summing to zero.
            accumulate_dp(jac, row0, n_max, l_max, block, centre, -delta, s, k, 3 * i + a);
          }
        tn *= t;
      }
    }
  return jac;
}

orvek::Matrix jacobian_nu3_z(std::span<const double> positions, const SoapParams& params, Species species) {
  const std::size_t n = positions.size() / 3;
  const std::vector<std::uint32_t> channels = neighbor_channels(species);
  const std::size_t n_ch = channels.size();
  const std::size_t n_max = params.n_max, l_max = params.l_max;
  const double r_cut = params.r_cut;
  const std::size_t dim = ace::dim(n_max, l_max);
  const std::size_t per_atom = orvek::checked_elements(n_ch, dim);
  orvek::Matrix jac(orvek::checked_elements(n, per_atom), orvek::checked_elements(n, 3));
  if (positions.size() <= 5 || dim == 0 || !(r_cut > 0.0)) return jac;

  const std::size_t block = harmonic_count(l_max);
  const std::size_t per_channel = orvek::checked_elements(n_max, block);
  const double sigma = r_cut / 3.0;
  // Holds, per channel, the derivatives of the ace features with respect to centre i's
  // coefficients, rebuilt for each i: row q, column nu * block + p.
  std::vector<orvek::Matrix> g(n_ch);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double> c = atom_expand(positions, i, n, n_max, l_max, r_cut, species).coefficients;
    for (std::size_t k = 0; k < n_ch; ++k)
      g[k] = ace::d_from_c(std::span<const double>(c).subspan(k * per_channel, per_channel), n_max, l_max);

    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const std::array<double, 3> d = {positions[3 * j] - positions[3 * i], positions[3 * j + 1] - positions[3 * i + 1],
                                       positions[3 * j + 2] - positions[3 * i + 2]};
      const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (!(rho < r_cut && rho >= 1e-12)) continue;
      const std::size_t k = channel_of(channels, species, j);
      const std::array<double, 3> u = {d[0] / rho, d[1] / rho, d[2] / rho};
      const Harmonics h = tesseral(u, l_max);
      const double f = 0.5 * (std::cos(kPi * rho / r_cut) + 1.0);
      const double f_slope = -0.5 * (kPi / r_cut) * std::sin(kPi * rho / r_cut);
      const double gauss = std::exp(-0.5 * ((rho / sigma) * (rho / sigma)));
      const double t = orvek::min_num(rho / r_cut, 1.0);
      const orvek::Matrix& gk = g[k];
      const std::size_t row0 = i * per_atom + k * dim;
      double tn = 1.0;
      for (std::size_t nu = 0; nu < n_max; ++nu) {
        const double radial = tn * gauss;
        const double radial_slope =
            rho > 1e-15 ? (static_cast<double>(nu) / rho - rho / (sigma * sigma)) * radial : 0.0;
        const double along = f * radial;
        // along multiplies the tangential harmonic gradient and across the radial derivative of f
        // times R, with f' = f_slope. Together they give dc/dd as in jacobian_z.
        const double across = f * radial_slope + f_slope * radial;
        for (std::size_t p = 0; p < block; ++p) {
          const std::array<double, 3> tan = tangential(u, h.gradients[p]);
          std::array<double, 3> dd{};
          for (std::size_t a = 0; a < 3; ++a) dd[a] = along * tan[a] / rho + across * h.values[p] * u[a];
          const std::size_t col = nu * block + p;
          // Chain rule: feature q changes by gk(q, col) times the coefficient's derivative. The
          // change is added at the neighbour's columns and subtracted at the centre's.
          for (std::size_t q = 0; q < dim; ++q) {
            const double gq = gk(q, col);
            for (std::size_t a = 0; a < 3; ++a) {
              const double w = gq * dd[a];
              jac(row0 + q, 3 * j + a) += w;
              jac(row0 + q, 3 * i + a) -= w;
            }
          }
        }
        tn *= t;
      }
    }
  }
  return jac;
}

// ---------------------------------------------------------------------------------------------
// Step algebra

std::vector<double> tikhonov_jtj(const orvek::Matrix& j, std::span<const double> r) {
  const std::size_t m = j.rows(), k = j.cols();
  // r must cover every row of J; an empty J reads nothing from r.
  if (m > 0) orvek::ensure_index(m - 1, r.size());
  // A = J^T J + 0.001 I and b = J^T r, summed over the rows in order.
  orvek::Matrix a(k, k);
  std::vector<double> b(k, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const auto row = j.row(i);
    for (std::size_t p = 0; p < k; ++p) {
      // Only the upper triangle is summed here; it is mirrored into the lower one after the
      // damping is added.
      for (std::size_t q = p; q < k; ++q) a(p, q) += row[p] * row[q];
      b[p] += row[p] * r[i];
    }
  }
  for (std::size_t p = 0; p < k; ++p) {
    // The 0.001 on the diagonal makes A positive definite in exact arithmetic, so a failing pivot
    // below can only come from rounding or non-finite entries.
    a(p, p) += 0.001;
    for (std::size_t q = 0; q < p; ++q) a(p, q) = a(q, p);
  }

  // Cholesky factor with A = L L^T, filled row by row.
  orvek::Matrix low(k, k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t o = 0; o <= i; ++o) {
      double g = a(i, o);
      for (std::size_t p = 0; p < o; ++p) g -= low(i, p) * low(o, p);
      if (o == i) {
        // A NaN pivot aborts as a non-positive one does: the caller's step is then zero.
        if (!(g > 0.0)) return std::vector<double>(k, 0.0);
        low(i, i) = std::sqrt(g);
      } else {
        low(i, o) = g / low(o, o);
      }
    }

  // Forward solve L y = b, then back solve L^T x = y, reading L^T(i, p) as low(p, i).
  std::vector<double> y(k, 0.0), x(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    double v = b[i];
    for (std::size_t p = 0; p < i; ++p) v -= low(i, p) * y[p];
    y[i] = v / low(i, i);
  }
  for (std::size_t i = k; i-- > 0;) {
    double v = y[i];
    for (std::size_t p = i + 1; p < k; ++p) v -= low(p, i) * x[p];
    x[i] = v / low(i, i);
  }
  return x;
}

void strip_rigid(std::span<const double> x, std::span<double> d) {
  // Fewer than one whole point leaves d unchanged. Entries of d past 3n are never touched.
  if (x.size() < 3) return;
  const std::size_t n = x.size() / 3;
  orvek::ensure_index(3 * n - 1, d.size());
  const double inv_n = 1.0 / static_cast<double>(n);
  std::array<double, 3> c{}, t{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < 3; ++a) {
      c[a] += x[3 * i + a];
      t[a] += d[3 * i + a];
    }
  for (std::size_t a = 0; a < 3; ++a) {
    c[a] *= inv_n;
    t[a] *= inv_n;
  }
  // The mean displacement is removed first. The rotation removed afterwards sums to w x (sum of
  // r_i) = 0 about the centroid, so the translation stays removed.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < 3; ++a) d[3 * i + a] -= t[a];

  // Inertia tensor about the centroid, the sum of |r|^2 I - r r^T, seeded with 1e-9 on the
  // diagonal. ang sums r x d.
  double in[3][3] = {{1e-9, 0, 0}, {0, 1e-9, 0}, {0, 0, 1e-9}};
  std::array<double, 3> ang{};
  for (std::size_t i = 0; i < n; ++i) {
    const double r[3] = {x[3 * i] - c[0], x[3 * i + 1] - c[1], x[3 * i + 2] - c[2]};
    const double* di = &d[3 * i];
    const double rr = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) in[p][q] += (p == q ? rr : 0.0) - r[p] * r[q];
    ang[0] += r[1] * di[2] - r[2] * di[1];
    ang[1] += r[2] * di[0] - r[0] * di[2];
    ang[2] += r[0] * di[1] - r[1] * di[0];
  }
  const double c00 = in[1][1] * in[2][2] - in[1][2] * in[2][1];
  const double c01 = in[1][2] * in[2][0] - in[1][0] * in[2][2];
  const double c02 = in[1][0] * in[2][1] - in[1][1] * in[2][0];
  const double det = in[0][0] * c00 + in[0][1] * c01 + in[0][2] * c02;
  if (std::fabs(det) < 1e-18) return;
  // inverse = adjugate / det; the adjugate is the transposed cofactor matrix.
  const double inv[3][3] = {
      {c00 / det, (in[0][2] * in[2][1] - in[0][1] * in[2][2]) / det, (in[0][1] * in[1][2] - in[0][2] * in[1][1]) / det},
      {c01 / det, (in[0][0] * in[2][2] - in[0][2] * in[2][0]) / det, (in[0][2] * in[1][0] - in[0][0] * in[1][2]) / det},
      {c02 / det, (in[0][1] * in[2][0] - in[0][0] * in[2][1]) / det, (in[0][0] * in[1][1] - in[0][1] * in[1][0]) / det}};
  std::array<double, 3> w{};
  for (int p = 0; p < 3; ++p) w[p] = inv[p][0] * ang[0] + inv[p][1] * ang[1] + inv[p][2] * ang[2];
  for (std::size_t i = 0; i < n; ++i) {
    const double r[3] = {x[3 * i] - c[0], x[3 * i + 1] - c[1], x[3 * i + 2] - c[2]};
    d[3 * i] -= w[1] * r[2] - w[2] * r[1];
    d[3 * i + 1] -= w[2] * r[0] - w[0] * r[2];
    d[3 * i + 2] -= w[0] * r[1] - w[1] * r[0];
  }
}

std::vector<bool> mobile_mask(std::size_t n, std::optional<std::span<const std::size_t>> indices) {
  // No index list means every point is mobile. Indices at or past n are ignored, and repeats are
  // harmless.
  if (!indices) return std::vector<bool>(n, true);
  std::vector<bool> mask(n, false);
  for (std::size_t i : *indices)
    if (i < n) mask[i] = true;
  return mask;
}

WeightedMean mu_weighted(const orvek::Matrix& s, std::span<const double> weights, std::size_t w) {
  WeightedMean out;
  out.mean.assign(w, 0.0);
  for (std::size_t i = 0; i < s.rows(); ++i) {
    // weights must have an entry for every row of s; this is checked before the weight is read.
    orvek::ensure_index(i, weights.size());
    const double wt = weights[i];
    // A NaN weight is skipped like a non-positive one instead of poisoning the mean.
    if (!(wt > 0.0)) continue;
    // The width check runs only for rows with a positive weight.
    if (w > 0) orvek::ensure_index(w - 1, s.cols());
    const auto row = s.row(i);
    for (std::size_t q = 0; q < w; ++q) out.mean[q] += row[q] * wt;
    out.weight_sum += wt;
  }
  // For example, values 2 and 4 with weights 1 and 3 give (2 + 12) / 4 = 3.5. With total weight at
  // most 1e-12 the sum is returned unnormalised, which is all zeros when no weight was positive.
  if (out.weight_sum > 1e-12)
    for (double& v : out.mean) v /= out.weight_sum;
  return out;
}

namespace {

std::vector<double> step_by(std::span<const double> x, const std::vector<double>& d, double cap, double rho) {
  std::vector<double> out(x.begin(), x.end());
  // A step whose rho is near 0 returns x unchanged.
  if (rho < 1e-15) return out;
  // Scales d so its measure rho becomes cap, with cap floored at 1e-6. d must hold at least
  // x.size() values, which both callers check.
  const double scale = orvek::max_num(cap, 1e-6) / rho;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] += d[i] * scale;
  return out;
}

}  // namespace

std::vector<double> scale_to_cap(std::span<const double> x, std::vector<double> d, double cap) {
  orvek::ensure(d.size() == x.size(), kScaleLengthText);
  double sq = 0.0;
  for (double v : d) sq += v * v;
  // rho is the RMS displacement over all whole points. With 4 points and one moved by length 2,
  // rho = sqrt(4 / 4) = 1, so cap 0.5 moves that point by 1.0.
  const double points = orvek::max_num(1.0, static_cast<double>(x.size() / 3));
  return step_by(x, d, cap, std::sqrt(sq / points));
}

std::vector<double> scale_support_to_cap(std::span<const double> x, std::vector<double> d, double cap) {
  orvek::ensure(d.size() == x.size(), kScaleLengthText);
  if (d.size() < 3) return {x.begin(), x.end()};
  double sq = 0.0;
  std::size_t support = 0;
  // Only points that actually move count here. The same 4-point example gives support 1 and rho 2,
  // so cap 0.5 moves that point by exactly 0.5.
  for (std::size_t i = 0; i + 2 < d.size(); i += 3) {
    const double len2 = d[i] * d[i] + d[i + 1] * d[i + 1] + d[i + 2] * d[i + 2];
    if (len2 > 1e-24) {
      sq += len2;
      ++support;
    }
  }
  if (support == 0) return {x.begin(), x.end()};
  return step_by(x, d, cap, std::sqrt(sq / static_cast<double>(support)));
}

void concentrate_residual(std::span<double> d) {
  // Fewer than six whole points leaves d unchanged.
  if (d.size() < 18) return;
  const std::size_t n = d.size() / 3;
  std::vector<double> len2(n);
  for (std::size_t i = 0; i < n; ++i) {
    len2[i] = d[3 * i] * d[3 * i] + d[3 * i + 1] * d[3 * i + 1] + d[3 * i + 2] * d[3 * i + 2];
    // NaN is refused because it would break the ordering the sort relies on.
    orvek::ensure(!std::isnan(len2[i]), kConcentrateNanText);
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Longest displacements first; the stable sort keeps ties in index order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return len2[a] > len2[b]; });
  // Only the five longest point displacements survive. Every other whole point is zeroed, and
  // values past 3n are left as they are.
  for (std::size_t r = 5; r < n; ++r)
    for (std::size_t a = 0; a < 3; ++a) d[3 * order[r] + a] = 0.0;
}

}  // namespace tamsel::soap
