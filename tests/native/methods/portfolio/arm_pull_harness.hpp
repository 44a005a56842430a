// One portfolio run's worth of arm state around a test objective, and a pull that opens exactly
// as the dispatcher does (cap at the slice, box copy, call counter, call seed) before it calls an
// arm directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/rng.hpp"
#include "bounds.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "methods/portfolio/ledger.hpp"
#include "test_objectives.hpp"

namespace arm_pull {

using tamsel::methods::portfolio::ArmContext;
using tamsel::methods::portfolio::ArmStates;
using tamsel::methods::portfolio::BudgetedGradient;
using tamsel::methods::portfolio::BudgetedObjective;
using tamsel::methods::portfolio::BudgetLedger;
using test_objectives::FnGradient;
using test_objectives::FnObjective;
using V = std::vector<double>;

using Grad = BudgetedGradient<FnGradient>;
using Ctx = ArmContext<FnObjective, Grad>;
using ArmFn = void (*)(const Ctx&);

struct Harness {
  FnObjective f;
  FnGradient g;
  BudgetLedger ledger;
  BudgetedObjective<FnObjective> bf{f, ledger};
  Grad bg{g, ledger};
  bool with_gradient;
  std::uint64_t budget;
  ArmStates states;
  orvek::Rng rng;

  // gr empty: a run without a gradient.
  Harness(orvek::Bounds box, std::uint64_t budget_, std::function<double(const V&)> fn,
          std::function<V(const V&)> gr, std::uint64_t seed)
      : f(std::move(box), std::move(fn)),
        g(gr ? gr : std::function<V(const V&)>([](const V& x) { return V(x.size(), 0.0); })),
        ledger(budget_, f.box.dims),
        with_gradient(static_cast<bool>(gr)),
        budget(budget_),
        rng(seed) {}

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // One pull: the cap becomes min(budget, used + slice + headroom) as the scheduler sets it
  // (headroom 0), the dispatcher's opening runs, the arm runs, and the cap returns to the budget.
  void pull(ArmFn arm, std::uint64_t slice, std::uint64_t headroom = 0) {
    const std::uint64_t want = ledger.used() + slice + headroom;
    ledger.set_cap(want < budget ? want : budget);
    const Ctx ctx{bf,    with_gradient ? &bg : nullptr,
                  ledger, states,
                  rng,   slice,
                  budget, tamsel::methods::portfolio::begin_arm_call(bf.bounds(), states, rng)};
    arm(ctx);
    ledger.set_cap(budget);
  }

  // Records (x, value) as if an earlier pull had evaluated it (nothing is charged).
  void remember(const V& x, double value) { ledger.record(x, value, f.box); }
};

inline orvek::Bounds cube(std::size_t d, double lo, double hi) {
  return orvek::Bounds(V(d, lo), V(d, hi), 1e-9);
}

}  // namespace arm_pull
