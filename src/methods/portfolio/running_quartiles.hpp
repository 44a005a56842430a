// The quartiles of a growing collection of values, kept as values arrive so that reading them
// never sorts the whole collection again: each rank splits the values into a max-heap of those
// below it and a min-heap of the rest, and an added value moves at most one value across each
// split (O(log n) per value). The collection holds at most a capacity fixed at construction, and
// each split keeps its two heaps in one array of that capacity taken at the first value, from
// its two ends, so that growing never holds a transient second copy of the values.
#pragma once

#include <cstddef>
#include <memory>

namespace tamsel::methods::portfolio {

class RunningQuartiles {
 public:
  explicit RunningQuartiles(std::size_t capacity) : lower_(capacity), upper_(capacity) {}

  // Adds a finite value (the caller filters the others). Panics "running quartiles are full"
  // past the capacity.
  void add(double v);

  std::size_t size() const { return n_; }
  std::size_t capacity() const { return lower_.capacity; }
  // The values of ranks floor(n / 4) and floor(3n / 4) of the n values sorted ascending (0-based),
  // the values a sort puts there; need size() >= 1.
  double lower() const { return lower_.at(); }
  double upper() const { return upper_.at(); }

 private:
  // The `rank` least values in `below` (a max-heap at the front of the array), the others in
  // `above` (a min-heap laid from the back of the array towards the front), so that the value of
  // that rank is the least of `above`.
  struct Split {
    explicit Split(std::size_t cap) : capacity(cap) {}
    void add(double v, std::size_t rank);
    double at() const { return values[capacity - 1]; }

    std::size_t capacity;
    std::unique_ptr<double[]> values;  // capacity values once the first arrives
    std::size_t below = 0;
    std::size_t above = 0;
  };

  Split lower_;
  Split upper_;
  std::size_t n_ = 0;
};

}  // namespace tamsel::methods::portfolio
