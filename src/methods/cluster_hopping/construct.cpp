/*
 * Builds whole candidate clusters from structure templates and picks one per proposal with a
 * learned screen. For each candidate, propose draws a template and a keep fraction and grows the
 * candidate through lattice::candidate_keeping. It then summarises the candidate with
 * candidate_features and keeps the lowest optimistic score. Besides the generator, propose changes
 * only the proposals counter.
 */
#include "methods/cluster_hopping/construct.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "methods/cluster_hopping/lattice.hpp"
#include "descriptors/structure.hpp"

namespace tamsel::methods::cluster_hopping::construct {

namespace {

using structure::Template;

// "other" is never proposed.
constexpr std::array<Template, 5> kTemplates{Template::Observed, Template::Fcc, Template::Hcp, Template::Ico,
                                             Template::Sc};

double dist(std::span<const double> x, std::size_t i, std::size_t j) {
  const double dx = x[3 * i] - x[3 * j], dy = x[3 * i + 1] - x[3 * j + 1], dz = x[3 * i + 2] - x[3 * j + 2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

Constructor Constructor::for_search(std::size_t width) {
  // A width of 0 is lifted to 1, so propose's width check holds for any constructor built here.
  return Constructor{screen::Screen(kFeatures, 12, 0.1, 0.5), width > 0 ? width : 1, 0, 0};
}

std::vector<double> sorted_radii(std::span<const double> x) {
  if (x.size() < 3) return {};
  // Values past the last whole multiple of 3 are ignored. For example, points (0,0,0) and (2,0,0)
  // give centroid (1,0,0) and radii {1, 1}.
  const std::size_t m = x.size() / 3;
  double c[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < m; ++i)
    for (int k = 0; k < 3; ++k) c[k] += x[3 * i + k];
  for (double& v : c) v /= static_cast<double>(m);
  std::vector<double> r(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double dx = x[3 * i] - c[0], dy = x[3 * i + 1] - c[1], dz = x[3 * i + 2] - c[2];
    r[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  // Radii are never negative, so the total order is the ordinary one with any NaN last.
  std::stable_sort(r.begin(), r.end(), orvek::total_less);
  return r;
}

Features candidate_features(std::span<const double> c, std::span<const double> x, double keep) {
  Features f{1.0, keep, 0.0, 0.0, 0.0, 0.0};
  const std::size_t m = c.size() / 3;
  if (m > 0) {
    // Neighbours are points closer than 1.2 times the candidate's nearest-neighbour scale, and
    // every ordered pair is tested.
    const double cut = 1.2 * lattice::nearest_neighbour_scale(c);
    std::vector<double> coordination(m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j)
        if (j != i && dist(c, i, j) < cut) coordination[i] += 1.0;
    double mean = 0.0, high = 0.0;
    for (double k : coordination) {
      mean += k;
      if (k >= 12.0) high += 1.0;
    }
    mean /= static_cast<double>(m);
    double var = 0.0;
    for (double k : coordination) var += (k - mean) * (k - mean);
    f[2] = mean;
    f[3] = var / static_cast<double>(m);
    f[4] = high / static_cast<double>(m);
  }
  const std::vector<double> a = sorted_radii(c), b = sorted_radii(x);
  const std::size_t k = std::min(a.size(), b.size());
  // distance_common covers only the common length, so this is the root-mean-square gap of the k
  // innermost radii: {1, 2} against {1, 3} gives 1/sqrt(2) ≈ 0.71. With an empty c, every feature
  // after the keep fraction stays 0.
  if (k > 0) f[5] = orvek::distance_common(a, b) / std::sqrt(static_cast<double>(k));
  return f;
}

Proposal Constructor::propose(std::span<const double> x, std::size_t n, orvek::Rng& rng) {
  ++proposals;
  orvek::ensure(width >= 1, "width is at least one");
  // This one uniform sets the phase of the κ sweep, so the candidates get evenly spaced κ values
  // starting at a random point.
  const double u0 = orvek::uniform01(rng);
  Proposal held;
  bool have = false;
  double held_score = 0.0;
  for (std::size_t t = 0; t < width; ++t) {
    const Template motif = kTemplates[orvek::uniform_below(rng, kTemplates.size())];
    const double keep = orvek::uniform01(rng);
    std::vector<double> c = lattice::candidate_keeping(motif, x, n, rng, keep);
    const Features f = candidate_features(c, x, keep);
    double score = -std::numeric_limits<double>::infinity();
    if (const auto p = screen.predict(f)) {
      // With width 4 and u0 = 0.3, the candidates get κ = 0.6, 1.1, 1.6 and 0.1. A larger κ
      // subtracts more variance, which favours candidates the screen is unsure of.
      const double kappa = std::fmod(2.0 * (static_cast<double>(t) / static_cast<double>(width) + u0), 2.0);
      score = p->mean - kappa * p->variance;
    }
    // A NaN score never displaces a held candidate, and a held NaN gives way to any number.
    const bool better = score < held_score || (std::isnan(held_score) && !std::isnan(score));
    if (!have || better) {
      held.state = std::move(c);
      held.features = f;
      held_score = score;
      have = true;
    }
  }
  return held;
}

}  // namespace tamsel::methods::cluster_hopping::construct
