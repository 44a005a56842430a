#include "methods/cluster_hopping/activation.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "descriptors/curvature.hpp"

namespace tamsel::methods::cluster_hopping::activation {

namespace {

double dot_n(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// trial := y - r; true when every coordinate of it is finite. A gradient with an infinite entry
// makes a relaxation displacement that is not finite: such a step is rejected, so that no gradient
// is requested at a point that is not finite and the activated state stays finite. (The steps
// along the mode are finite: the mode is a finite unit vector.)
bool relaxed(std::span<const double> y, std::span<const double> r, std::vector<double>& trial) {
  for (std::size_t i = 0; i < y.size(); ++i) trial[i] = y[i] - r[i];
  return orvek::all_finite(trial);
}

}  // namespace

Activation activate(std::span<const double> x, cluster_hopping::Ledger& ledger,
                    const cluster_hopping::GradientFn& gradient, const ActivationParams& params,
                    double direction) {
  orvek::ensure(params.refresh_every >= 1, "refresh_every must be at least 1");
  Activation out;
  out.state.assign(x.begin(), x.end());
  std::vector<double>& y = out.state;
  const std::size_t dim = y.size();
  const curvature::GradientSource source = [&](std::span<const double> s) { return gradient(ledger, s); };
  std::uint64_t requests = 0;
  std::uint64_t relax_grads = 0;
  auto finish = [&](ActivationOutcome outcome) {
    out.grad_evals = requests + relax_grads;
    out.outcome = outcome;
    return std::move(out);
  };

  std::optional<curvature::CurvatureFeatures> f =
      curvature::curvature_features(y, requests, source, params.lanczos_steps, params.fd_step);
  if (!f) return finish(ActivationOutcome::NoMode);
  std::vector<double> v = std::move(f->mode);
  out.lambda1 = f->lambda1;

  const double s = direction * params.step;
  std::vector<double> r(dim);
  std::vector<double> trial(dim);
  for (std::uint64_t k = 0; k < params.max_steps; ++k) {
    if (k > 0 && k % params.refresh_every == 0) {
      f = curvature::curvature_features(y, requests, source, params.lanczos_steps, params.fd_step);
      if (!f) return finish(ActivationOutcome::Failed);
      // The computed sign of a mode is arbitrary: keep walking the same way.
      if (dot_n(f->mode, v) < 0.0)
        for (double& c : f->mode) c = -c;
      v = std::move(f->mode);
      out.lambda1 = f->lambda1;
    }
    orvek::axpy(s, v, y);
    out.steps = k + 1;

    double p = 0.0;
    for (std::uint64_t j = 0; j < params.relax_steps; ++j) {
      std::optional<std::vector<double>> g = gradient(ledger, y);
      if (!g) return finish(ActivationOutcome::Failed);
      relax_grads += 1;
      if (g->size() < dim) orvek::ensure_index(dim - 1, g->size());
      const std::span<const double> gv(g->data(), dim);
      p = dot_n(gv, v);
      double len2 = 0.0;
      for (std::size_t i = 0; i < dim; ++i) {
        r[i] = params.relax_rate * (gv[i] - p * v[i]);
        len2 += r[i] * r[i];
      }
      const double len = std::sqrt(len2);
      if (len > params.relax_cap && len2 > 0.0) {
        const double shrink = params.relax_cap / len;
        for (double& c : r) c *= shrink;
      }
      if (!relaxed(y, r, trial)) return finish(ActivationOutcome::Failed);
      y.swap(trial);
    }

    if (out.lambda1 < 0.0 && p * direction < 0.0) {
      if (params.push > 0.0) orvek::axpy(params.step * direction * params.push, v, y);
      return finish(ActivationOutcome::Crossed);
    }
  }
  return finish(ActivationOutcome::Failed);
}

}  // namespace tamsel::methods::cluster_hopping::activation
