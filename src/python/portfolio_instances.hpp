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
using HandleArmGradient = methods::portfolio::BudgetedGradient<PyObjective>;

}  // namespace tamsel::python

namespace tamsel::methods::portfolio {

extern template void run_arm<python::CallableObjective, python::CallableArmGradient>(
    Arm, const BudgetedObjective<python::CallableObjective>&, const python::CallableArmGradient*,
    const BudgetLedger&, ArmStates&, orvek::Rng&, std::uint64_t, std::uint64_t);

extern template void run_arm<python::PyObjective, python::HandleArmGradient>(
    Arm, const BudgetedObjective<python::PyObjective>&,
    const python::HandleArmGradient*, const BudgetLedger&, ArmStates&, orvek::Rng&, std::uint64_t,
    std::uint64_t);

extern template PortfolioResult
portfolio_optimize_with_policy<python::CallableObjective, python::CallablePyGradient>(
    const python::CallableObjective&, const python::CallablePyGradient*, std::uint64_t,
    std::uint64_t, std::optional<double>, bool);

extern template PortfolioResult
portfolio_optimize_with_policy<python::PyObjective, python::PyObjective>(
    const python::PyObjective&, const python::PyObjective*,
    std::uint64_t, std::uint64_t, std::optional<double>, bool);

}  // namespace tamsel::methods::portfolio
