// Fixtures of the hop-loop tests: a scripted quench, fixed gradients, a drawn start cluster, a
// Lennard-Jones objective that counts its calls and the search's own quench over it, logged.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/ledger.hpp"
#include "methods/cluster_hopping/quench_callbacks.hpp"
#include "methods/cluster_hopping/start.hpp"
#include "methods/cluster_hopping/warm_lbfgs.hpp"

namespace hop_fixtures {

namespace ch = tamsel::methods::cluster_hopping;
using ch::Ledger;
using ch::Quenched;
using ch::config::Config;

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A quench that charges one unit and answers the next scripted energy at the state it was given
// (0 once the script is used up), recording every limit it is called with.
struct ScriptedQuench {
  explicit ScriptedQuench(std::vector<double> script) : energies(std::move(script)) {}

  std::vector<double> energies;
  std::vector<std::uint64_t> limits;
  std::size_t next = 0;
  // Replaces the state the first call returns, when set.
  std::optional<std::vector<double>> first_state;

  ch::QuenchFn fn() {
    return [this](Ledger& ledger, std::span<const double> x, std::uint64_t limit) {
      limits.push_back(limit);
      std::vector<double> state(x.begin(), x.end());
      if (!ledger.try_charge()) return Quenched{kInf, state};
      if (limits.size() == 1 && first_state) state = *first_state;
      const double e = next < energies.size() ? energies[next++] : 0.0;
      return Quenched{e, state};
    };
  }
};

// A gradient callback answering `g` (charged) at every state, or nothing when unset.
inline ch::GradientFn fixed_gradient(std::optional<double> component, std::size_t* calls = nullptr) {
  return [component, calls](Ledger& ledger, std::span<const double> x) -> std::optional<std::vector<double>> {
    if (calls) ++*calls;
    if (!ledger.try_charge() || !component) return std::nullopt;
    return std::vector<double>(x.size(), *component);
  };
}

inline std::vector<double> start_state(std::uint64_t n, std::uint64_t seed = 5) {
  orvek::Rng rng(seed);
  const Config c = Config::for_cluster(n);
  return ch::random_cluster_in_radius(n, rng, c.start_radius, c.start_min_dist);
}

inline Config hops_limited(std::uint64_t n, std::uint64_t max_hops) {
  Config c = Config::for_cluster(n);
  c.max_hops = max_hops;
  return c;
}

// Lennard-Jones energy 4 sum_{i<j} (r^-12 - r^-6) over a flat 3n vector, with counted calls.
struct LennardJones {
  orvek::Bounds box;
  mutable std::size_t n_evals = 0;
  mutable std::size_t n_grads = 0;

  explicit LennardJones(std::size_t n)
      : box(std::vector<double>(3 * n, -10.0), std::vector<double>(3 * n, 10.0), 0.0) {}
  const orvek::Bounds& bounds() const { return box; }
  double eval(std::span<const double> x) const {
    ++n_evals;
    double e = 0.0;
    for (std::size_t i = 0; i < x.size() / 3; ++i)
      for (std::size_t j = 0; j < i; ++j) {
        const double r6 = 1.0 / std::pow(sq(x, i, j), 3);
        e += 4.0 * (r6 * r6 - r6);
      }
    return e;
  }
  std::vector<double> grad(std::span<const double> x) const {
    ++n_grads;
    std::vector<double> g(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size() / 3; ++i)
      for (std::size_t j = 0; j < i; ++j) {
        const double r2 = sq(x, i, j);
        const double r6 = 1.0 / std::pow(r2, 3);
        const double f = (-48.0 * r6 * r6 + 24.0 * r6) / r2;
        for (std::size_t k = 0; k < 3; ++k) {
          const double d = x[3 * i + k] - x[3 * j + k];
          g[3 * i + k] += f * d;
          g[3 * j + k] -= f * d;
        }
      }
    return g;
  }
  static double sq(std::span<const double> x, std::size_t i, std::size_t j) {
    double s = 0.0;
    for (std::size_t k = 0; k < 3; ++k) s += (x[3 * i + k] - x[3 * j + k]) * (x[3 * i + k] - x[3 * j + k]);
    return s;
  }
};

// The Lennard-Jones energy whose gradient calls fail: checked_grad reports them, grad reads zeros.
struct FailingGradient : LennardJones {
  using LennardJones::LennardJones;
  std::vector<double> grad(std::span<const double> x) const {
    ++n_grads;
    return std::vector<double>(x.size(), 0.0);
  }
  std::optional<std::vector<double>> checked_grad(std::span<const double> x) const {
    grad(x);
    return std::nullopt;
  }
};

// The Lennard-Jones energy whose gradient holds a NaN component: every component NaN, or zeros
// with one NaN. A NaN-skipping norm reads either as converged everywhere.
struct NaNGradient : LennardJones {
  NaNGradient(std::size_t n, bool all) : LennardJones(n), all_nan(all) {}
  bool all_nan;
  std::vector<double> grad(std::span<const double> x) const {
    ++n_grads;
    std::vector<double> g(x.size(), all_nan ? kNaN : 0.0);
    if (!g.empty()) g[0] = kNaN;
    return g;
  }
};

// The search's quench and gradient callbacks over a Lennard-Jones objective, with a log of every
// quench (limit, start, result) and every gradient request.
struct RealQuench {
  struct Entry {
    std::uint64_t limit = 0;
    std::vector<double> start;
    Quenched result;
  };

  LennardJones f;
  ch::warm_lbfgs::WarmLbfgs engine;
  ch::quench_callbacks::QuenchCounters counters;
  ch::QuenchFn inner;
  ch::QuenchFn quench;
  ch::GradientFn gradient;
  std::vector<Entry> quenches;
  std::vector<std::vector<double>> gradients;

  explicit RealQuench(const Config& c) : f(static_cast<std::size_t>(c.n_points)) {
    inner = ch::quench_callbacks::quench_callback(engine, f, ch::quench_callbacks::QuenchSettings::from(c),
                                                  counters);
    quench = [this](Ledger& ledger, std::span<const double> x, std::uint64_t limit) {
      Quenched q = inner(ledger, x, limit);
      quenches.push_back({limit, std::vector<double>(x.begin(), x.end()), q});
      return q;
    };
    gradient = [this](Ledger& ledger, std::span<const double> x) -> std::optional<std::vector<double>> {
      gradients.emplace_back(x.begin(), x.end());
      if (!ledger.try_charge()) return std::nullopt;
      return f.grad(x);
    };
  }
  RealQuench(const RealQuench&) = delete;
  RealQuench& operator=(const RealQuench&) = delete;
};

}  // namespace hop_fixtures
