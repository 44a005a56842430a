// The chain state every sampler works on and the record of a whole run.
#pragma once

#include <cstdint>
#include <vector>

namespace tamsel::history {

// One chain: the current point and energy, and the best point and energy it has held.
struct State {
  std::vector<double> x;
  double energy = 0.0;
  std::vector<double> best_x;  // its own copy, never shared with x
  double best_energy = 0.0;

  State() = default;
  State(std::vector<double> start, double value)
      : x(std::move(start)), energy(value), best_x(x), best_energy(value) {}
};

struct EpochLine {
  std::uint64_t epoch = 0;     // epoch index given to the steps (absolute in a resumed run)
  double temp = 0.0;           // the schedule's temperature at that index
  std::uint64_t accepted = 0;  // steps that returned true
  std::uint64_t rejected = 0;  // steps that returned false (discarded proposals included)
  double best_val = 0.0;       // the state's best energy after the epoch's last step
};

struct History {
  std::vector<EpochLine> epochs;
  std::vector<double> best_pos;
  double best_val = 0.0;
};

// Whether a run keeps one line per epoch. A caller that reads only where the run ends drops them,
// so that what the run holds does not grow with its epochs; the steps are the same either way.
enum class Lines { kKeep, kDrop };

}  // namespace tamsel::history
