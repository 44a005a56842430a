/*
 * Builds per-atom descriptors in two steps. First, each neighbour inside r_cut adds real spherical
 * harmonics of its direction, scaled by a power of t times a Gaussian times a cosine cutoff, to
 * the coefficient block of its species channel. Then those coefficients are contracted into
 * rotation-invariant power spectra. tesseral uses closed forms with analytic gradients up to
 * degree 3 and the Legendre recursion in ylm_real above that. atom_expand does the per-atom work;
 * local_spectra_z and local_nu3_z run it for every atom and copy each result into one matrix row,
 * and local_nu3_z also appends ace::from_c features for each channel. Widths and fills both derive
 * the channels from the same species through neighbor_channels, so they agree.
 */
#include "soap.hpp"

#include <algorithm>
#include <cmath>

#include "ace.hpp"
#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::soap {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kFourPi = 12.566370614359172;

// (l_max + 1)^2; an l_max so large that the count overflows is an allocation failure.
std::size_t harmonic_count(std::size_t l_max) {
  // Each factor saturates instead of wrapping, so a huge l_max cannot wrap (l_max + 1) to 0 before
  // checked_elements sees it; l_max = 3 gives 16.
  return orvek::checked_elements(orvek::sat_add(l_max, 1), orvek::sat_add(l_max, 1));
}

// Closed forms up to degree 3 (no Condon-Shortley phase) and their Cartesian gradients.
void closed_forms(double x, double y, double z, std::size_t l_max, Harmonics& h) {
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
  // Slots follow l*l + l + m for m from -l to l, the same layout ylm_real writes; degree 0 is
  // constant, so its gradient is zero.
  v[0] = c0;
  g[0] = {0.0, 0.0, 0.0};
  // The early returns fill only the degrees up to l_max; tesseral sized both vectors to (l_max +
  // 1)^2.
  if (l_max < 1) return;
  v[1] = c1 * y;
  g[1] = {0.0, c1, 0.0};
  v[2] = c1 * z;
  g[2] = {0.0, 0.0, c1};
  v[3] = c1 * x;
  g[3] = {c1, 0.0, 0.0};
  if (l_max < 2) return;
  v[4] = c2a * x * y;
  // Gradients here are the plain partial derivatives of each polynomial in x, y and z.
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
  const std::uint32_t label = label_of(species, j);
  // The binary search relies on channels being sorted and unique. A label that is missing falls
  // into channel 0: with channels {1, 6}, a point labelled 8 is added to label 1's block.
  const auto it = std::lower_bound(channels.begin(), channels.end(), label);
  return (it != channels.end() && *it == label) ? static_cast<std::size_t>(it - channels.begin()) : 0;
}

// Requires positions for n points and a centre below n.
void check_points(std::span<const double> positions, std::size_t i, std::size_t n) {
  // Requires coordinate 3n - 1 to be inside positions, e.g. index 11 for n = 4; skipped for n = 0
  // so the subtraction cannot wrap.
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
  // sigma is r_cut / 3, so r = r_cut / 3 gives q = 1 and gauss = exp(-0.5), and r = r_cut gives
  // exp(-4.5).
  const double sigma = r_cut / 3.0;
  const double q = r / sigma;
  // fc falls from 1 at r = 0 to 0 at r = r_cut; t is clamped to [0, 1] so the powers t^n stay
  // bounded.
  return {0.5 * (std::cos(kPi * r / r_cut) + 1.0), std::exp(-0.5 * (q * q)),
          orvek::min_num(1.0, orvek::max_num(0.0, r / r_cut))};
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
  auto P = [&](std::size_t l, std::size_t m) -> double& { return p[l * lp + m]; };
  // For the unit vectors tesseral passes, rho is sin(theta) and z is cos(theta).
  const double rho = std::sqrt(x * x + y * y);
  P(0, 0) = 1.0;
  for (std::size_t m = 1; m <= l_max; ++m)
    P(m, m) = -(2.0 * static_cast<double>(m) - 1.0) * rho * P(m - 1, m - 1);
  for (std::size_t m = 0; m < l_max; ++m)
    P(m + 1, m) = (2.0 * static_cast<double>(m) + 1.0) * z * P(m, m);
  for (std::size_t l = 2; l <= l_max; ++l)
    for (std::size_t m = 0; m + 2 <= l; ++m) {
      const double dl = static_cast<double>(l), dm = static_cast<double>(m);
      // Fills the remaining m <= l - 2 from the two rows below, which are already complete: P(2,0)
      // = (3 z^2 - 1) / 2 from P(1,0) = z and P(0,0) = 1.
      P(l, m) = ((2.0 * dl - 1.0) * z * P(l - 1, m) - (dl + dm - 1.0) * P(l - 2, m)) / (dl - dm);
    }

  std::vector<double> cs(lp, 1.0), sn(lp, 0.0);
  // cos(m phi) and sin(m phi) come from angle addition. On the z axis, where rho is below 1e-14,
  // phi is undefined and the defaults cos = 1, sin = 0 stay; there P(l, m) carries a factor rho^m
  // and is zero for m >= 1.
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
    // centre is the m = 0 slot of degree l; the cosine part of m goes to centre + m and the sine
    // part to centre - m. For l = 2 the slots are 4..8 around centre 6.
    const std::size_t centre = l * l + l;
    out[centre] = norm * P(l, 0);
    for (std::size_t m = 1; m <= l; ++m) {
      // sqrt(2 (l - m)! / (l + m)!) without forming either factorial.
      double ratio = 1.0;
      // Gives (l - m)! / (l + m)! as a product of reciprocals; for l = 2, m = 1 it multiplies 1/2
      // and 1/3, giving 1/6.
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
  // Degrees up to 3 take exact closed forms. Higher degrees cost seven ylm_real calls: one for the
  // values and two per axis for the gradients.
  if (l_max <= 3) {
    h.values.assign(size, 0.0);
    h.gradients.assign(size, {0.0, 0.0, 0.0});
    closed_forms(u[0], u[1], u[2], l_max, h);
    return h;
  }
  h.values = ylm_real(u, l_max);
  h.gradients.assign(size, {0.0, 0.0, 0.0});
  constexpr double step = 1e-7;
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
    // Central difference over the full span of 2 * step between up and down.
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
  // With no species at all, one channel labelled 0 still exists, so every neighbour lands in it
  // and the widths are not zero.
  if (out.empty()) out.push_back(0);
  return out;
}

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
  // Coefficients run channel, then radial index, then harmonic, so entry (ch, nn, k) sits at ch *
  // per_channel + nn * block + k.
  const std::size_t per_channel = orvek::checked_elements(n_max, block);
  Expansion e;
  e.coefficients.assign(orvek::checked_elements(channels.size(), per_channel), 0.0);

  const double xi = positions[3 * i], yi = positions[3 * i + 1], zi = positions[3 * i + 2];
  for (std::size_t j = 0; j < n; ++j) {
    const double dx = positions[3 * j] - xi, dy = positions[3 * j + 1] - yi,
                 dz = positions[3 * j + 2] - zi;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Neighbours at or past r_cut are skipped. Any r below 1e-12, which includes the centre
    // itself, is skipped too, because dx / r would be undefined.
    if (r >= r_cut || r < 1e-12) continue;
    const std::size_t ch = channel_of(channels, species, j);
    const std::vector<double> y = tesseral({dx / r, dy / r, dz / r}, l_max).values;
    const RadialBase rb = radial_base(r, r_cut);
    // tn runs through t^0, t^1, ..., so radial function nn is t^nn * gauss * fc.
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
  for (std::size_t ch = 0; ch < channels.size(); ++ch) {
    const double* c = e.coefficients.data() + ch * per_channel;
    // Pairs a <= b, then every l, in that order: for n_max = 2 and l_max = 1 the entries are
    // (0,0,0), (0,0,1), (0,1,0), (0,1,1), (1,1,0), (1,1,1).
    for (std::size_t a = 0; a < n_max; ++a)
      for (std::size_t b = a; b < n_max; ++b)
        for (std::size_t l = 0; l <= l_max; ++l) {
          double p = 0.0;
          // Sums over the 2l + 1 harmonics of degree l, slots l*l through l*l + 2l.
          for (std::size_t k = l * l; k <= l * l + 2 * l; ++k) p += c[a * block + k] * c[b * block + k];
          e.spectrum.push_back(p);
        }
  }
  return e;
}

orvek::Matrix local_spectra_z(std::span<const double> positions, const SoapParams& params,
                              Species species) {
  const std::size_t n = positions.size() / 3;
  // The width is fixed before the early return, so degenerate input still yields an n-by-width
  // matrix of zeros.
  const std::size_t width =
      orvek::checked_elements(neighbor_channels(species).size(), spectrum_length(params.n_max, params.l_max));
  orvek::Matrix out(n, width);
  // Fewer than two points (six coordinates), or an r_cut that is not positive (NaN included),
  // leaves every row zero.
  if (positions.size() < 6 || !(params.r_cut > 0.0)) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const Expansion e = atom_expand(positions, i, n, params.n_max, params.l_max, params.r_cut, species);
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
  // Each row holds the n_ch power spectra in its first d entries, then n_ch blocks of ace::dim
  // entries, one per channel.
  orvek::Matrix out(n, orvek::sat_add(d, orvek::checked_elements(n_ch, m)));
  if (positions.size() < 6 || !(params.r_cut > 0.0)) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const Expansion e = atom_expand(positions, i, n, params.n_max, params.l_max, params.r_cut, species);
    auto row = out.row(i);
    std::copy(e.spectrum.begin(), e.spectrum.end(), row.begin());
    for (std::size_t ch = 0; ch < n_ch; ++ch) {
      // Each channel's slice is exactly the per_channel coefficients that atom_expand laid out for
      // it.
      const auto slice = std::span<const double>(e.coefficients).subspan(ch * per_channel, per_channel);
      const std::vector<double> b = ace::from_c(slice, params.n_max, params.l_max);
      std::copy(b.begin(), b.end(), row.begin() + static_cast<std::ptrdiff_t>(d + ch * m));
    }
  }
  return out;
}

}  // namespace tamsel::soap
