// The arm dispatcher, with every arm it reaches, built for the Python-callable adapters and for the
// PyObjective handle.
#include "portfolio_instances.hpp"

namespace tamsel::methods::portfolio {

template void run_arm<python::CallableObjective, python::CallableArmGradient>(
    Arm, const BudgetedObjective<python::CallableObjective>&, const python::CallableArmGradient*,
    const BudgetLedger&, ArmStates&, orvek::Rng&, std::uint64_t, std::uint64_t);

template void run_arm<python::PyObjective, python::HandleArmGradient>(
    Arm, const BudgetedObjective<python::PyObjective>&,
    const python::HandleArmGradient*, const BudgetLedger&, ArmStates&, orvek::Rng&, std::uint64_t,
    std::uint64_t);

}  // namespace tamsel::methods::portfolio
