/*
 * Builds the per-hop structure that constrains moves, for points given as consecutive xyz triples.
 * Bonds come from summed covalent radii scaled by bond_factor. Anchored points, grown outward
 * through bonds, become a mask of fixed points; otherwise a configured mask, or none, is used.
 * Molecule groups are connected components of that bond graph, or of a neighbour table when no
 * species are set. Fixed points are clamped into a widened box around the movable ones.
 */
#include "methods/cluster_hopping/hop_masks.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "methods/cluster_hopping/neighbors.hpp"

namespace tamsel::methods::cluster_hopping::masks {
namespace {

constexpr std::array<double, kCovalentRadii> kRadii{
    0.0,  0.31, 0.28, 1.28, 0.96, 0.84, 0.76, 0.71, 0.66, 0.57,  // 0-9
    0.58, 1.66, 1.41, 1.21, 1.11, 1.07, 1.05, 1.02, 1.06, 2.03,  // 10-19
    1.76, 1.7,  1.6,  1.53, 1.39, 1.39, 1.32, 1.26, 1.24, 1.32,  // 20-29
    1.22, 1.22, 1.2,  1.19, 1.2,  1.2,  1.16, 2.2,  1.95, 1.9,   // 30-39
    1.75, 1.64, 1.54, 1.47, 1.46, 1.42, 1.39, 1.45, 1.44, 1.42,  // 40-49
    1.39, 1.39, 1.38, 1.39, 1.4,  2.44, 2.15, 2.07, 2.04, 2.03,  // 50-59
    2.01, 1.99, 1.98, 1.98, 1.96, 1.94, 1.92, 1.92, 1.89, 1.9,   // 60-69
    1.87, 1.87, 1.75, 1.7,  1.62, 1.51, 1.44, 1.41, 1.36, 1.36,  // 70-79
    1.32, 1.45, 1.46, 1.48, 1.4,  1.5,  1.5,  2.6,  2.21, 2.15,  // 80-89
    2.06, 2.0,  1.96, 1.9,  1.87, 1.8,  1.69,                    // 90-96
};

// Points that carry a species: the first min(n, number of species).
std::size_t with_species(const config::Config& c) {
  const std::size_t n = static_cast<std::size_t>(c.n_points);
  const std::size_t s = c.species ? c.species->size() : 0;
  return n < s ? n : s;
}

// Connected components of an adjacency given as a predicate over pairs i < j of m points.
template <class Adjacent>
moves::Groups components(std::size_t m, Adjacent adjacent) {
  std::vector<std::size_t> parent(m);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  // Path halving: each step points i at its grandparent, so later root searches get shorter.
  const auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j)
      if (adjacent(i, j)) {
        // Example: with pairs 0–2 and 1–2 adjacent, 0–2 sets parent[2]=0; then 1–2 finds roots 1
        // and 0 and sets parent[1]=0, giving one component rooted at 0.
        const std::size_t a = root(i), b = root(j);
        // The smaller root wins, so every component is named by its smallest point.
        if (a < b)
          parent[b] = a;
        else if (b < a)
          parent[a] = b;
      }
  moves::Groups groups;
  // Groups are numbered in the order of their smallest point, and each group lists its points in
  // ascending order.
  std::vector<std::size_t> slot(m, std::numeric_limits<std::size_t>::max());
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t r = root(i);
    if (slot[r] == std::numeric_limits<std::size_t>::max()) {
      slot[r] = groups.size();
      groups.emplace_back();
    }
    groups[slot[r]].push_back(i);
  }
  return groups;
}

}  // namespace

// Entry 0 and any z past the table give 0, so a pair with both radii 0 gets no positive bound and
// is never bonded.
double covalent_radius(std::uint32_t z) { return z < kCovalentRadii ? kRadii[z] : 0.0; }

bool bonded(std::span<const double> x, std::size_t i, std::size_t j, std::uint32_t zi, std::uint32_t zj,
            double bond_factor) {
  const double bound = (covalent_radius(zi) + covalent_radius(zj)) * bond_factor;
  // The negated test also rejects a NaN bound, for example from a NaN bond_factor.
  if (!(bound > 0.0)) return false;
  return orvek::distance_common(x.subspan(3 * i, 3), x.subspan(3 * j, 3)) < bound;
}

std::optional<std::vector<std::uint8_t>> hop_mask(const config::Config& config, std::span<const double> x) {
  // Anchors act only together with species; anchors without species fall through to mobile_mask.
  if (config.anchors && config.species) {
    const std::size_t n = static_cast<std::size_t>(config.n_points);
    const std::size_t p = with_species(config);
    if (x.size() < 3 * p) orvek::ensure_index(3 * p - 1, x.size());
    const std::vector<std::uint32_t>& z = *config.species;
    std::vector<std::uint8_t> fixed(p, 0);
    for (std::size_t a : *config.anchors) {
      // Anchors must name points that carry a species, that is, indices below p.
      orvek::ensure_index(a, p);
      fixed[a] = 1;
    }
    // Each round adds one bond of reach. With 0 anchored, 0–1 bonded and 1–2 bonded, depth 1 fixes
    // {0,1} and depth 2 also fixes 2. The loop stops early once a round adds nothing.
    for (std::uint64_t round = 0; round < config.anchor_depth; ++round) {
      // A round grows the set by the points bonded to it as it stood when the round began.
      const std::vector<std::uint8_t> before = fixed;
      bool grew = false;
      for (std::size_t j = 0; j < p; ++j) {
        if (before[j]) continue;
        for (std::size_t i = 0; i < p && !fixed[j]; ++i)
          if (before[i] && bonded(x, i, j, z[i], z[j], config.bond_factor)) fixed[j] = 1;
        grew = grew || fixed[j];
      }
      if (!grew) break;
    }
    // Points past p carry no species, so they are never fixed and stay movable (1).
    std::vector<std::uint8_t> mask(n, 1);
    for (std::size_t i = 0; i < p; ++i) mask[i] = fixed[i] ? 0 : 1;
    return mask;
  }
  if (config.mobile_mask) return *config.mobile_mask;
  return std::nullopt;
}

moves::Groups molecule_groups(const config::Config& config, std::span<const double> x) {
  const std::size_t n = static_cast<std::size_t>(config.n_points);
  if (!config.species) {
    // Without species, i and j are adjacent when j appears in i's neighbour list within
    // neighbour_cutoff.
    const neighbors::NeighborTable table = neighbors::NeighborTable::build(x, n, config.neighbour_cutoff);
    return components(n, [&](std::size_t i, std::size_t j) {
      for (std::size_t k : table.lists[i])
        if (k == j) return true;
      return false;
    });
  }
  const std::size_t p = with_species(config);
  if (x.size() < 3 * n && n > 0) orvek::ensure_index(3 * n - 1, x.size());
  const std::vector<std::uint32_t>& z = *config.species;
  return components(n, [&](std::size_t i, std::size_t j) {
    // Since i < j, both points must carry a species; each point past p forms a group of its own.
    return j < p && bonded(x, i, j, z[i], z[j], config.bond_factor);
  });
}

void contain_masked(std::vector<double>& x, std::span<const std::uint8_t> mask, std::uint64_t n, double widen) {
  const std::size_t m = static_cast<std::size_t>(n);
  if (x.size() < 3 * m && m > 0) orvek::ensure_index(3 * m - 1, x.size());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The box spans only the movable points' coordinates and is then widened by `widen` on every
  // side.
  std::array<double, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (std::size_t i = 0; i < m && i < mask.size(); ++i) {
    if (mask[i] == 0) continue;
    for (std::size_t k = 0; k < 3; ++k) {
      lo[k] = orvek::min_num(lo[k], x[3 * i + k]);
      hi[k] = orvek::max_num(hi[k], x[3 * i + k]);
    }
  }
  for (std::size_t k = 0; k < 3; ++k) {
    lo[k] -= widen;
    hi[k] += widen;
  }
  for (std::size_t i = 0; i < m; ++i) {
    // Points past the end of the mask count as fixed and are clamped as well.
    if (i < mask.size() && mask[i] != 0) continue;
    for (std::size_t k = 0; k < 3; ++k) x[3 * i + k] = orvek::clamp_checked(x[3 * i + k], lo[k], hi[k]);
  }
}

}  // namespace tamsel::methods::cluster_hopping::masks
