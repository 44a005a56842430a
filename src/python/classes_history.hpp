// History and EpochLine: read-only Python views of a copy of a run record. Python cannot create
// them; entries build them from the engine's history::History (results.hpp: py_history).
#pragma once

#include "capi/ref.hpp"

#include <cstdint>
#include <vector>

#include "engine/history.hpp"

namespace tamsel::python {

struct PyEpochLine {
  std::uint64_t epoch = 0;     // zero-based (absolute in a resumed run)
  double temp = 0.0;           // the schedule's temperature at this epoch
  std::uint64_t accepted = 0;  // proposals accepted in this epoch
  std::uint64_t rejected = 0;  // proposals rejected in this epoch
  double best_val = 0.0;       // best value up to and including this epoch
};

struct PyHistory {
  std::vector<PyEpochLine> epochs;  // in epoch order
  std::vector<double> best_pos;
  double best_val = 0.0;

  // Takes the engine's record; the lines move over unchanged.
  static PyHistory from(history::History record);
};

PyTypeObject* epoch_line_type();
PyTypeObject* history_type();

}  // namespace tamsel::python
