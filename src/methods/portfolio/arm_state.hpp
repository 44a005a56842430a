// What the arms of a portfolio run keep from one pull to the next, and the frame every pull opens
// with: a private copy of the box, the run's count of arm calls and the call seed. One ArmStates
// record lives for one run; the scheduler creates it, lends it to every pull and drops it at the
// end. Arms change the run only through the ledger's wrappers and this record.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/rng.hpp"
#include "models/bias.hpp"
#include "bounds.hpp"
#include "methods/amsa.hpp"
#include "methods/portfolio/pilot_runs.hpp"
#include "methods/portfolio/arm_helpers.hpp"
#include "methods/portfolio/ledger.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio {

// The hop arm's walk; created by its first pull with a gradient.
struct HopState {
  std::optional<std::vector<double>> point;                // current hop point
  double step = 0.25;                                      // relative perturbation scale
  double value = std::numeric_limits<double>::infinity();  // reference value of `point`
  std::uint64_t pulls = 0;                                 // completed hop pulls
};

// The de arm's population; exists only with at least four members of the problem's dimension.
struct DeState {
  std::vector<std::vector<double>> population;  // member points
  std::vector<double> values;                   // value per member, same order
};

// The gsa arm's chains, kept across its pulls.
struct GsaState {
  orvek::Rng rng{0};                 // every draw of the arm; seeded from the creating call seed
  std::uint64_t sweep = 0;           // index of the visiting temperature law since the last restart
  double t_init = 5230.0;            // initial visiting temperature
  std::uint64_t accept_divisor = 0;  // sweeps since the last restart; halved when diversifying
  std::vector<std::vector<double>> chains;  // current points, inside the box; at least one
  std::vector<double> values;               // value per chain (may be +inf or NaN)
};

// The per-run record lent to every arm call. Optional parts are created by the first pull of their
// arm that can afford it and then updated in place.
struct ArmStates {
  std::optional<HopState> hop;
  std::optional<PilotFit> pilot;     // fitted at most once, by gle or variant, whichever is first
  std::optional<double> noise_sigma;  // the run's noise_sigma; set once by the scheduler
  BasinRegistry basins;              // filled by explore, read by the early-stop forecast
  std::optional<DeState> de;
  std::optional<GsaState> gsa;       // the wide-box opening plan discards it before its gsa pull
  std::optional<bias::WellTemperedBias> metad_bias;
  std::uint64_t cooling_pulls = 0;   // shared by surrogate and metad: their cooling count
  std::uint64_t call_counter = 0;    // arm calls so far in the run, this one included
  std::optional<std::pair<std::vector<double>, double>> variant_chain;  // (point, value)
  std::uint64_t variant_epoch = 0;   // first epoch of the variant chain's next run
  std::optional<amsa::AmSaState> am_chain;
  bool probe_favours_hop = false;    // set once by the scheduler from its multimodality probe
  bool deferred_credit = false;      // set by metad and tps; cleared by the scheduler after a pull
};

// The common opening of one arm call.
struct ArmCall {
  orvek::Bounds bounds;    // a deep copy of the objective's box, dropped with the call
  std::uint64_t seed = 0;  // the call seed handed to the routines the arm runs
};

// Copies `box`, adds one (wrapping) to states.call_counter and draws the call seed: the next
// 64-bit output of rng XOR the incremented counter. Every call takes exactly one draw, whether or
// not its arm then does any work, so later call seeds never depend on earlier pulls' work.
ArmCall begin_arm_call(const orvek::Bounds& box, ArmStates& states, orvek::Rng& rng);

// Everything one arm sees during a pull: what the dispatcher was handed, and the call's opening.
// G is the charging gradient type (BudgetedGradient or BudgetedFiniteDiffGradient over the same
// ledger); `gradient` is null when the run has none.
template <orvek::Objective F, class G>
struct ArmContext {
  const BudgetedObjective<F>& objective;
  const G* gradient;
  const BudgetLedger& ledger;  // counters and archive change only through the wrappers
  ArmStates& states;
  orvek::Rng& rng;             // the generator the scheduler lent to this pull
  std::uint64_t slice;         // units this pull may spend; the ledger's cap is at most used + slice
  std::uint64_t budget;        // the run's whole budget
  ArmCall call;                // the box copy and the call seed
};

}  // namespace tamsel::methods::portfolio
