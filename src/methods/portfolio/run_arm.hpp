// The arm dispatcher of a portfolio run: the one entry through which every pull runs. It opens the
// call (a private copy of the box, one more arm call counted, the call seed drawn) and hands the
// arm everything it may touch in one ArmContext. A pull's whole effect is what the budget-charging
// wrappers charged and recorded in the ledger plus what the arm kept in ArmStates; nothing is
// returned and the records of the routines the arms call are dropped.
#pragma once

#include <cstdint>

#include "base/check.hpp"
#include "base/rng.hpp"
#include "gradient.hpp"
#include "methods/portfolio/arm_state.hpp"
#include "methods/portfolio/arms.hpp"
#include "methods/portfolio/arms_gle_gsa.hpp"
#include "methods/portfolio/arms_local.hpp"
#include "methods/portfolio/arms_paths.hpp"
#include "methods/portfolio/arms_population.hpp"
#include "methods/portfolio/arms_sampling.hpp"
#include "methods/portfolio/arms_subspace.hpp"
#include "methods/portfolio/arms_surrogate_de.hpp"
#include "methods/portfolio/ledger.hpp"
#include "objective.hpp"

namespace tamsel::methods::portfolio {

// Runs one pull of `arm`. `objective` and `gradient` charge `ledger` (the same ledger; gradient is
// null when the run has none); the scheduler has set the ledger's cap to at most used + slice.
// Every call, whatever the arm then does, takes exactly one 64-bit draw of rng and one count of
// states.call_counter (begin_arm_call), so later call seeds do not depend on earlier pulls' work.
// Arms that hand a seed to a routine hand it the call seed; hop, surrogate and de draw from rng
// directly, gsa from the generator in its state. `budget` is the run's whole budget. Adds no failure
// of its own beyond "arm out of range" for a value outside the sixteen arms; the arms' failures
// pass through.
template <orvek::Objective F, orvek::Gradient G>
void run_arm(Arm arm, const BudgetedObjective<F>& objective, const G* gradient,
             const BudgetLedger& ledger, ArmStates& states, orvek::Rng& rng, std::uint64_t slice,
             std::uint64_t budget) {
  const ArmContext<F, G> ctx{objective, gradient, ledger,  states, rng,
                             slice,     budget,   begin_arm_call(objective.bounds(), states, rng)};
  switch (arm) {
    case Arm::Explore:
      return run_explore_arm(ctx);
    case Arm::Shift:
      return run_shift_arm(ctx);
    case Arm::Hop:
      return run_hop_arm(ctx);
    case Arm::Surrogate:
      return run_surrogate_arm(ctx);
    case Arm::De:
      return run_de_arm(ctx);
    case Arm::Gle:
      return run_gle_arm(ctx);
    case Arm::TrPoll:
      return run_tr_poll_arm(ctx);
    case Arm::Gsa:
      return run_gsa_arm(ctx);
    case Arm::Variant:
      return run_variant_arm(ctx);
    case Arm::Pt:
      return run_pt_arm(ctx);
    case Arm::Hmc:
      return run_hmc_arm(ctx);
    case Arm::Reduced:
      return run_reduced_arm(ctx);
    case Arm::Metad:
      return run_metad_arm(ctx);
    case Arm::Tps:
      return run_tps_arm(ctx);
    case Arm::AmSa:
      return run_am_sa_arm(ctx);
    case Arm::DmcPop:
      return run_dmc_pop_arm(ctx);
  }
  orvek::panic("arm out of range");
}

}  // namespace tamsel::methods::portfolio
