// A portfolio run over test objectives, and a pull that records what each pull was handed (arm,
// the first draw of its generator, its units and the ceiling's room) and then spends the pull on
// a fixed point, so that the phases and the main loop can be watched without running the arms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/portfolio/portfolio.hpp"
#include "test_objectives.hpp"

namespace portfolio_run {

namespace pf = tamsel::methods::portfolio;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
using V = std::vector<double>;
using Run = pf::PortfolioRun<FnObjective, FnGradient>;

struct Harness {
  FnObjective f;
  FnGradient g;
  std::unique_ptr<Run> run;

  // gr empty: a run without a gradient.
  Harness(orvek::Bounds box, std::uint64_t budget, std::function<double(const V&)> fn,
          std::function<V(const V&)> gr, std::uint64_t seed, bool legacy = false,
          std::optional<double> noise_sigma = std::nullopt)
      : f(std::move(box), std::move(fn)),
        g(gr ? gr : std::function<V(const V&)>([](const V& x) { return V(x.size(), 0.0); })) {
    run = std::make_unique<Run>(f, gr ? &g : nullptr, budget, seed, noise_sigma, legacy);
  }

  Run& operator*() { return *run; }
  Run* operator->() { return run.get(); }
};

struct PullLog {
  pf::Arm arm;
  std::uint64_t first_draw = 0;  // the next 64-bit output of the generator handed to the pull
  std::uint64_t units = 0;       // the units the pull was granted
  std::uint64_t room = 0;        // what the ceiling allowed when the pull began
  bool plan_pending = false;     // a low-dimensional plan was still waiting
};

// Spends the whole pull (every unit the ceiling allows) on evaluations at `at`.
struct Recorder {
  Run& run;
  std::vector<PullLog>& log;
  V at;
  void operator()(pf::Arm arm, orvek::Rng& rng, std::uint64_t units) const {
    orvek::Rng peek = rng;
    log.push_back({arm, peek.next_u64(), units, run.rem(), run.pending_plan.has_value()});
    rng.next_u64();  // as the dispatcher's call seed would
    while (run.rem() > 0) run.charged.eval(at);
  }
};

inline orvek::Bounds cube(std::size_t d, double lo, double hi) {
  return orvek::Bounds(V(d, lo), V(d, hi), 1e-9);
}

// The first 64-bit output of a generator seeded from `seed`.
inline std::uint64_t first_draw(std::uint64_t seed) {
  orvek::Rng rng(seed);
  return rng.next_u64();
}

}  // namespace portfolio_run
