// The quartiles of a growing collection of values, kept as values arrive so that reading them
// never sorts the whole collection again: each rank splits the values into a max-heap of those
// below it and a min-heap of the rest, and an added value moves at most one value across each
// split (O(log n) per value).
#pragma once

#include <cstddef>
#include <vector>

namespace tamsel::methods::portfolio {

class RunningQuartiles {
 public:
  // Adds a finite value (the caller filters the others).
  void add(double v);

  std::size_t size() const { return n_; }
  // The values of ranks floor(n / 4) and floor(3n / 4) of the n values sorted ascending (0-based),
  // the values a sort puts there; need size() >= 1.
  double lower() const { return lower_.at(); }
  double upper() const { return upper_.at(); }

 private:
  // The `rank` least values in `below` (a max-heap), the others in `above` (a min-heap), so that
  // the value of that rank is the least of `above`.
  struct Split {
    std::vector<double> below;
    std::vector<double> above;
    void add(double v, std::size_t rank);
    double at() const { return above.front(); }
  };

  Split lower_;
  Split upper_;
  std::size_t n_ = 0;
};

}  // namespace tamsel::methods::portfolio
