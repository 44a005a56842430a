// The portfolio's arm dispatcher for the two kinds of user objective: the Python-callable adapters
// and the PyObjective handle. Built once, in portfolio_instances.cpp; a source that calls run_arm
// with these types includes this header so the bodies are not compiled again.
#pragma once

#include "adapters.hpp"
#include "methods/portfolio/run_arm.hpp"
#include "py_objective.hpp"

namespace tamsel::python {

using CallableArmGradient = methods::portfolio::BudgetedGradient<CallablePyGradient>;
using HandleArmGradient = methods::portfolio::BudgetedGradient<orvek::py_objective::PyObjective>;

}  // namespace tamsel::python

namespace tamsel::methods::portfolio {

extern template void run_arm<python::CallableObjective, python::CallableArmGradient>(
    Arm, const BudgetedObjective<python::CallableObjective>&, const python::CallableArmGradient*,
    const BudgetLedger&, ArmStates&, orvek::Rng&, std::uint64_t, std::uint64_t);

extern template void run_arm<orvek::py_objective::PyObjective, python::HandleArmGradient>(
    Arm, const BudgetedObjective<orvek::py_objective::PyObjective>&,
    const python::HandleArmGradient*, const BudgetLedger&, ArmStates&, orvek::Rng&, std::uint64_t,
    std::uint64_t);

}  // namespace tamsel::methods::portfolio
