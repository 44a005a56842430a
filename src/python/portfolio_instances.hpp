// The portfolio driver and its arm dispatcher for the two kinds of user objective: the
// Python-callable adapters and the PyObjective handle. Built once, in portfolio_instances.cpp
// (the dispatcher) and portfolio_driver_instances.cpp (the driver); a source that calls them with
// these types includes this header so the bodies are not compiled again.
#pragma once

#include <cstdint>
#include <optional>

#include "adapters.hpp"
#include "methods/portfolio/portfolio.hpp"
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

extern template PortfolioResult
portfolio_optimize_with_policy<python::CallableObjective, python::CallablePyGradient>(
    const python::CallableObjective&, const python::CallablePyGradient*, std::uint64_t,
    std::uint64_t, std::optional<double>, bool);

extern template PortfolioResult
portfolio_optimize_with_policy<orvek::py_objective::PyObjective, orvek::py_objective::PyObjective>(
    const orvek::py_objective::PyObjective&, const orvek::py_objective::PyObjective*,
    std::uint64_t, std::uint64_t, std::optional<double>, bool);

}  // namespace tamsel::methods::portfolio
