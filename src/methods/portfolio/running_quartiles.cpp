#include "methods/portfolio/running_quartiles.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include "base/check.hpp"

namespace tamsel::methods::portfolio {

void RunningQuartiles::Split::add(double v, std::size_t rank) {
  if (!values) values.reset(new double[capacity]);
  double* const front = values.get();
  // The min-heap runs backwards from the last slot, so its first element is values[capacity - 1].
  const std::reverse_iterator<double*> back(front + capacity);
  // Every value in `below` is at most every value in `above`; a value below the largest of
  // `below` belongs there, any other may go above.
  if (below != 0 && v < front[0]) {
    front[below++] = v;
    std::push_heap(front, front + below);
  } else {
    back[static_cast<std::ptrdiff_t>(above++)] = v;
    std::push_heap(back, back + static_cast<std::ptrdiff_t>(above), std::greater<>());
  }
  while (below > rank) {
    std::pop_heap(front, front + below);
    back[static_cast<std::ptrdiff_t>(above++)] = front[--below];
    std::push_heap(back, back + static_cast<std::ptrdiff_t>(above), std::greater<>());
  }
  while (below < rank) {
    std::pop_heap(back, back + static_cast<std::ptrdiff_t>(above), std::greater<>());
    front[below++] = back[static_cast<std::ptrdiff_t>(--above)];
    std::push_heap(front, front + below);
  }
}

void RunningQuartiles::add(double v) {
  orvek::ensure(n_ < capacity(), "running quartiles are full");
  ++n_;
  lower_.add(v, n_ / 4);
  upper_.add(v, n_ - (n_ + 3) / 4);  // floor(3n / 4) without forming 3n
}

}  // namespace tamsel::methods::portfolio
