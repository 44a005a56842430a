// The work ledger of one cluster search and the hop loop's two run-time interfaces over it. Every
// value-and-gradient evaluation of a quench and every gradient request is one unit, charged
// before the call and refused once the budget is spent, so `spent` never exceeds `budget`. A unit
// stays charged whatever the objective returns.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace tamsel::methods::cluster_hopping {

struct Ledger {
  std::uint64_t budget = 0;  // units the search may charge
  std::uint64_t spent = 0;   // units charged so far; never above budget
  double best = std::numeric_limits<double>::infinity();  // lowest energy the hop loop recorded
  std::optional<std::vector<double>> best_state;          // the state of `best`

  Ledger() = default;
  explicit Ledger(std::uint64_t units) : budget(units) {}

  // Charges one unit when one is left; false (nothing charged) once the budget is spent.
  bool try_charge() {
    if (spent >= budget) return false;
    ++spent;
    return true;
  }

  // Units left; 0 when spent exceeds budget (only a hand-built ledger can be in that state).
  std::uint64_t remaining() const { return spent < budget ? budget - spent : 0; }
};

// One quench's outcome: the energy the hop loop should use and the state it ended at (a new
// vector of the start state's length).
struct Quenched {
  double energy = std::numeric_limits<double>::infinity();
  std::vector<double> minimum;
};

// quench(ledger, state, iteration limit). Each call passes the ledger; not re-entrant.
using QuenchFn = std::function<Quenched(Ledger&, std::span<const double>, std::uint64_t)>;
// gradient(ledger, state): the charged gradient, or nothing when the ledger refuses the unit or
// the gradient call failed (its unit stays charged; a gradient with a NaN component failed too, and
// a state with a coordinate that is not finite is refused without a call).
using GradientFn = std::function<std::optional<std::vector<double>>(Ledger&, std::span<const double>)>;

// Whether a gradient holds a NaN component. Such a gradient counts as not computed: every norm and
// convergence test skips the component, so the rest could make an unrelaxed state look converged.
inline bool has_nan(std::span<const double> g) {
  return std::any_of(g.begin(), g.end(), [](double v) { return std::isnan(v); });
}

}  // namespace tamsel::methods::cluster_hopping
