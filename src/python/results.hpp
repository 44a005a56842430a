// Native results to new Python objects: the value types of the result dictionaries, lists of
// points, the History class and every method's result dictionary (all dict layouts live here).
// Every builder returns a new object that aliases nothing native.
#pragma once

#include "capi/ref.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/linalg.hpp"
#include "engine/history.hpp"

namespace tamsel::methods {
namespace additive_independence {
struct AdditiveIndependenceResult;
}
namespace amsa {
struct AmSaResult;
}
namespace bfwt {
struct BfwtResult;
}
namespace cluster_hopping {
struct HopResult;
}
namespace dmc_population {
struct DmcPopulationResult;
}
namespace gle_langevin {
struct GleLangevinResult;
}
namespace gpmd {
struct GpmdResult;
}
namespace local_polish {
struct PolishResult;
struct QmcPolishResult;
}
namespace portfolio {
struct PortfolioResult;
}
namespace portfolio::bayesian_pilot {
struct PilotDraw;
}
}  // namespace tamsel::methods

namespace tamsel::python {

Ref py_float(double v);
Ref py_int(std::uint64_t v);
Ref py_bool(bool v);
Ref py_str(std::string_view text);
// A point: a new writable one-dimensional float64 array.
Ref py_array(std::span<const double> x);
Ref py_float_list(std::span<const double> values);
Ref py_bool_list(const std::vector<bool>& values);
// A matrix as a list of rows, each a list of floats.
Ref py_rows(const orvek::Matrix& m);
Ref py_pair(Ref first, Ref second);
// A new History instance owning the run record.
Ref py_history(history::History record);

// A dict with str keys in insertion order:
//   return DictBuilder().set("best_pos", py_array(r.best_pos)).set("n_evals", py_int(r.n_evals)).finish();
class DictBuilder {
 public:
  DictBuilder();
  DictBuilder& set(const char* key, Ref value);
  Ref finish() { return std::move(dict_); }

 private:
  Ref dict_;
};

// The result dictionaries of the method entries.
// {best_pos, best_val, n_evals, n_grads, projected_grad_norm, projected_stationary}
Ref result_dict(const methods::local_polish::PolishResult& r);
// {best_pos, best_val, n_evals, n_grads, n_starts, n_polished, polished_values,
//  polished_projected_grad_norms, polished_stationary}: every multistart polish and scout.
Ref result_dict(const methods::local_polish::QmcPolishResult& r);
// {best_pos, best_val, n_evals, omega0, dt, preconditioner_diag, n_preconditioner_grads}
Ref result_dict(const methods::gle_langevin::GleLangevinResult& r);
// {best_pos, best_val, n_evals}
Ref result_dict(const methods::additive_independence::AdditiveIndependenceResult& r);
// The descent family opens with {best_val, best_pos, n_evals, n_grads}, then:
// gpmd {n_accept, n_propose}; amsa {n_reseeds}; bfwt {n_accept, last_mode} with the window mode
// as "design", "escape_floor", "descent_cap" or "escape_forced"; the population search
// {final_population, controls}.
Ref result_dict(const methods::gpmd::GpmdResult& r);
Ref result_dict(const methods::amsa::AmSaResult& r);
Ref result_dict(const methods::bfwt::BfwtResult& r);
Ref result_dict(const methods::dmc_population::DmcPopulationResult& r);

// {best_pos, best_val, n_evals, n_grads, arm_pulls, arm_successes}; the two inner dicts map each
// roster arm's name to its count, in roster order.
Ref result_dict(const methods::portfolio::PortfolioResult& r);

// {best, best_energy, hops}: best is the search's best state, or zeros of `state_len` when it
// recorded none.
Ref result_dict(const methods::cluster_hopping::HopResult& r, std::size_t state_len);

// The pilot's draws as a list of (t_0, sigma, q_v) tuples of floats.
Ref pilot_draw_list(std::span<const methods::portfolio::bayesian_pilot::PilotDraw> draws);

}  // namespace tamsel::python
