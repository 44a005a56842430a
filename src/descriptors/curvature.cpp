#include "descriptors/curvature.hpp"

#include <cmath>
#include <utility>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"

namespace tamsel::curvature {

namespace {

using Vector = std::vector<double>;
using Basis = std::vector<Vector>;

constexpr double kRigidRelative = 1e-7;   // kept modes are longer than this times the longest raw mode
constexpr double kVanishing = 1e-12;      // start vectors and Ritz vectors this short are dropped
constexpr double kBreakdown = 1e-10;      // a Lanczos residual this short ends the run
constexpr double kShiftFactor = 1.05;     // sigma = kShiftFactor * lambda_max + 1
constexpr std::size_t kRitzSweeps = 128;
constexpr std::size_t kMinDim = 6;

// Central-difference Hessian-vector products at one state, with the rigid motions projected out
// of both the direction and the result. Every gradient request goes through here, so the
// attempt counter and the evaluation count are kept in one place.
class HessianProduct {
 public:
  HessianProduct(std::span<const double> x, const Basis& basis, const GradientSource& grad, double h,
                 std::uint64_t* attempts)
      : x_(x), basis_(basis), grad_(grad), h_(h), attempts_(attempts) {}

  // H v, or nothing once the gradient source refuses a request or the product is not finite.
  std::optional<Vector> operator()(std::span<const double> v) {
    const std::size_t dim = x_.size();
    Vector p(v.begin(), v.end());
    project_rigid_with(p, basis_);
    Vector plus(dim), minus(dim);
    for (std::size_t i = 0; i < dim; ++i) {
      plus[i] = x_[i] + h_ * p[i];
      minus[i] = x_[i] - h_ * p[i];
    }
    std::optional<Vector> g_plus = request(plus);
    if (!g_plus) return std::nullopt;
    std::optional<Vector> g_minus = request(minus);
    if (!g_minus) return std::nullopt;
    grad_evals_ += 2;
    Vector hv(dim);
    for (std::size_t i = 0; i < dim; ++i) hv[i] = ((*g_plus)[i] - (*g_minus)[i]) / (2.0 * h_);
    // A gradient with an infinite entry fails the analysis as a refusal does: carried on, its
    // product would put the next probe at a point that is not finite, or a NaN into the Ritz step.
    if (!orvek::all_finite(hv)) return std::nullopt;
    project_rigid_with(hv, basis_);
    return hv;
  }

  std::uint64_t grad_evals() const { return grad_evals_; }

 private:
  std::optional<Vector> request(std::span<const double> at) {
    if (attempts_ != nullptr) ++*attempts_;
    std::optional<Vector> g = grad_(at);
    if (g && !x_.empty()) orvek::ensure_index(x_.size() - 1, g->size());
    return g;
  }

  std::span<const double> x_;
  const Basis& basis_;
  const GradientSource& grad_;
  double h_;
  std::uint64_t* attempts_;
  std::uint64_t grad_evals_ = 0;
};

// One Lanczos run: the vectors q_j (one per alpha) and the tridiagonal coefficients.
struct LanczosRun {
  Basis q;
  Vector alpha;
  Vector beta;
};

// At most m steps of Lanczos with one full re-orthogonalisation pass per step, from the unit,
// rigid-free q0. Nothing when an operator application fails.
template <class Operator>
std::optional<LanczosRun> lanczos(Operator&& apply_op, const Vector& q0, std::uint64_t m, const Basis& basis) {
  LanczosRun run;
  Vector next = q0;
  for (std::uint64_t j = 0;; ++j) {
    run.q.push_back(std::move(next));
    const Vector& q = run.q.back();
    std::optional<Vector> w = apply_op(q);
    if (!w) return std::nullopt;
    const double alpha = orvek::dot(q, *w);
    run.alpha.push_back(alpha);
    orvek::axpy(-alpha, q, *w);
    if (j > 0) orvek::axpy(-run.beta[j - 1], run.q[j - 1], *w);
    for (const Vector& u : run.q) orvek::axpy(-orvek::dot(*w, u), u, *w);
    project_rigid_with(*w, basis);
    const double beta = orvek::norm2(*w);
    if (beta <= kBreakdown) break;  // a NaN goes on, and the Ritz step then reports it
    run.beta.push_back(beta);
    if (run.alpha.size() >= m) break;
    for (double& e : *w) e /= beta;
    next = std::move(*w);
  }
  return run;
}

// The second run of the shifted analysis, ready for its Ritz vectors.
struct ShiftedRun {
  Basis q;          // phase-two Lanczos vectors
  RitzPairs pairs;  // Ritz pairs of sigma*I - H, ascending
  double sigma = 0.0;
  std::uint64_t grad_evals = 0;
  Basis basis;      // the rigid basis of the state
};

// Both phases: lambda_max from a run on H, then a run on sigma*I - H from the same start.
std::optional<ShiftedRun> shifted_lanczos(std::span<const double> x, const GradientSource& grad,
                                          std::uint64_t m, double h, std::uint64_t* attempts) {
  ShiftedRun out;
  out.basis = rigid_basis(x);
  Vector q0 = detail::lanczos_start(x.size());
  project_rigid_with(q0, out.basis);
  const double len = orvek::norm2(q0);
  if (!(len > kVanishing)) return std::nullopt;
  for (double& e : q0) e /= len;

  HessianProduct hessian(x, out.basis, grad, h, attempts);
  std::optional<LanczosRun> first = lanczos([&](const Vector& v) { return hessian(v); }, q0, m, out.basis);
  if (!first || first->alpha.size() < 2) return std::nullopt;
  const double lambda_max = ritz(first->alpha, first->beta)->values.back();
  first.reset();

  const double sigma = kShiftFactor * lambda_max + 1.0;
  const auto shifted = [&](const Vector& v) -> std::optional<Vector> {
    std::optional<Vector> hv = hessian(v);
    if (!hv) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) (*hv)[i] = sigma * v[i] - (*hv)[i];
    project_rigid_with(*hv, out.basis);
    return hv;
  };
  std::optional<LanczosRun> second = lanczos(shifted, q0, m, out.basis);
  if (!second || second->alpha.size() < 2) return std::nullopt;
  out.pairs = std::move(*ritz(second->alpha, second->beta));
  out.q = std::move(second->q);
  out.sigma = sigma;
  out.grad_evals = hessian.grad_evals();
  return out;
}

// The Ritz vector of column j with its rigid part removed, normalised; nothing when it vanishes.
std::optional<Vector> ritz_vector(const ShiftedRun& run, std::size_t j) {
  Vector u(run.q.front().size(), 0.0);
  for (std::size_t i = 0; i < run.q.size(); ++i) orvek::axpy(run.pairs.vectors(i, j), run.q[i], u);
  project_rigid_with(u, run.basis);
  const double len = orvek::norm2(u);
  if (!(len > kVanishing)) return std::nullopt;
  for (double& e : u) e /= len;
  return u;
}

}  // namespace

namespace detail {
double participation(std::span<const double> mode) {
  const std::size_t n = mode.size() / 3;
  double s = 0.0;
  for (std::size_t a = 0; a < n; ++a) {
    const double w = mode[3 * a] * mode[3 * a] + mode[3 * a + 1] * mode[3 * a + 1] + mode[3 * a + 2] * mode[3 * a + 2];
    s += w * w;
  }
  return s > 0.0 ? 1.0 / (static_cast<double>(n) * s) : 0.0;
}

std::vector<double> lanczos_start(std::size_t dim) {
  std::vector<double> s(dim);
  for (std::size_t i = 0; i < dim; ++i) s[i] = static_cast<double>(i % 7) - 2.5;
  return s;
}
}  // namespace detail

std::vector<std::vector<double>> rigid_basis(std::span<const double> x) {
  const std::size_t len = x.size();
  if (len <= 2) return {};
  const std::size_t n = len / 3;
  double c[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < 3; ++a) c[a] += x[3 * i + a];
  for (double& v : c) v /= static_cast<double>(n);

  Basis raw(6, Vector(len, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[3 * i] - c[0], dy = x[3 * i + 1] - c[1], dz = x[3 * i + 2] - c[2];
    raw[0][3 * i] = 1.0;
    raw[1][3 * i + 1] = 1.0;
    raw[2][3 * i + 2] = 1.0;
    raw[3][3 * i + 1] = -dz;
    raw[3][3 * i + 2] = dy;
    raw[4][3 * i] = dz;
    raw[4][3 * i + 2] = -dx;
    raw[5][3 * i] = -dy;
    raw[5][3 * i + 1] = dx;
  }
  double longest = 0.0;
  for (const Vector& v : raw) {
    const double l = orvek::norm2(v);
    if (l > longest) longest = l;  // a NaN length is passed over
  }
  const double threshold = kRigidRelative * orvek::max_num(1e-30, longest);

  Basis basis;
  for (Vector& v : raw) {
    for (int pass = 0; pass < 2; ++pass)
      for (const Vector& b : basis) orvek::axpy(-orvek::dot(b, v), b, v);
    const double l = orvek::norm2(v);
    if (!(l > threshold)) continue;
    for (double& e : v) e /= l;
    basis.push_back(std::move(v));
  }
  return basis;
}

void project_rigid_with(std::span<double> v, const std::vector<std::vector<double>>& basis) {
  if (v.empty()) return;
  for (const Vector& b : basis) {
    orvek::ensure_index(v.size() - 1, b.size());
    double p = 0.0;
    for (std::size_t k = 0; k < v.size(); ++k) p += v[k] * b[k];
    for (std::size_t k = 0; k < v.size(); ++k) v[k] -= p * b[k];
  }
}

std::optional<RitzPairs> ritz(std::span<const double> alpha, std::span<const double> beta) {
  const std::size_t k = alpha.size();
  if (k < 2) return std::nullopt;
  orvek::ensure_index(k - 2, beta.size());
  orvek::Matrix t(k, k, 0.0);
  for (std::size_t i = 0; i < k; ++i) t(i, i) = alpha[i];
  for (std::size_t i = 0; i + 1 < k; ++i) {
    t(i, i + 1) = beta[i];
    t(i + 1, i) = beta[i];
  }
  return spectral::symmetric_eigen(t, kRitzSweeps);
}

std::optional<SoftSubspace> soft_subspace(std::span<const double> x, const GradientSource& grad, std::uint64_t m,
                                          std::uint64_t k, double h) {
  if (k == 0 || m < 2 || x.size() < kMinDim) return std::nullopt;
  std::optional<ShiftedRun> run = shifted_lanczos(x, grad, m, h, nullptr);
  if (!run) return std::nullopt;

  const std::size_t big_k = run->pairs.values.size();
  const std::uint64_t r = k < big_k - 1 ? k : big_k - 1;
  SoftSubspace out;
  for (std::uint64_t t = 0; t < r; ++t) {
    const std::size_t j = big_k - 1 - static_cast<std::size_t>(t);
    std::optional<Vector> u = ritz_vector(*run, j);
    if (!u) continue;
    out.curvatures.push_back(run->sigma - run->pairs.values[j]);
    out.modes.push_back(std::move(*u));
  }
  if (out.modes.empty()) return std::nullopt;
  out.grad_evals = run->grad_evals;
  return out;
}

std::optional<CurvatureFeatures> curvature_features(std::span<const double> x, std::uint64_t& attempts,
                                                    const GradientSource& grad, std::uint64_t m, double h) {
  if (x.size() < kMinDim || m < 2) return std::nullopt;
  std::optional<ShiftedRun> run = shifted_lanczos(x, grad, m, h, &attempts);
  if (!run) return std::nullopt;

  const std::size_t big_k = run->pairs.values.size();
  std::optional<Vector> u = ritz_vector(*run, big_k - 1);
  if (!u) return std::nullopt;
  CurvatureFeatures out;
  out.lambda1 = run->sigma - run->pairs.values[big_k - 1];
  out.lambda2 = run->sigma - run->pairs.values[big_k - 2];
  out.gap = out.lambda2 - out.lambda1;
  out.participation = detail::participation(*u);
  out.mode = std::move(*u);
  out.grad_evals = run->grad_evals;
  return out;
}

}  // namespace tamsel::curvature
