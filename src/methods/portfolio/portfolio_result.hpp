// The record a portfolio run returns: the incumbent with its value, the counters of the run's one
// ledger, and per roster arm its name with its credited pulls and successes.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace tamsel::methods::portfolio {

// One roster arm's statistics.
struct ArmStat {
  std::string_view name;        // the arm's name (static text)
  std::uint64_t pulls = 0;      // credited pulls
  std::uint64_t successes = 0;  // credited successes
};

struct PortfolioResult {
  std::vector<double> best_pos;    // the ledger's incumbent; the box centre if nothing was recorded
  std::vector<ArmStat> arm_stats;  // one per roster arm, in roster order
  double best_val = std::numeric_limits<double>::infinity();  // the ledger's best
  std::uint64_t n_evals = 0;  // charged objective evaluations
  std::uint64_t n_grads = 0;  // charged gradient evaluations
};

}  // namespace tamsel::methods::portfolio
