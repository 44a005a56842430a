// The portfolio driver, with its opening, main loop and closing, built for the Python-callable
// adapters and for the PyObjective handle (the arm dispatcher it calls is built apart).
#include "portfolio_instances.hpp"

namespace tamsel::methods::portfolio {

template PortfolioResult
portfolio_optimize_with_policy<python::CallableObjective, python::CallablePyGradient>(
    const python::CallableObjective&, const python::CallablePyGradient*, std::uint64_t,
    std::uint64_t, std::optional<double>, bool);

template PortfolioResult
portfolio_optimize_with_policy<python::PyObjective, python::PyObjective>(
    const python::PyObjective&, const python::PyObjective*,
    std::uint64_t, std::uint64_t, std::optional<double>, bool);

}  // namespace tamsel::methods::portfolio
