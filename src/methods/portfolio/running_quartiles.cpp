#include "methods/portfolio/running_quartiles.hpp"

#include <algorithm>
#include <functional>

namespace tamsel::methods::portfolio {

void RunningQuartiles::Split::add(double v, std::size_t rank) {
  // Every value in `below` is at most every value in `above`; a value below the largest of
  // `below` belongs there, any other may go above.
  if (!below.empty() && v < below.front()) {
    below.push_back(v);
    std::push_heap(below.begin(), below.end());
  } else {
    above.push_back(v);
    std::push_heap(above.begin(), above.end(), std::greater<>());
  }
  while (below.size() > rank) {
    std::pop_heap(below.begin(), below.end());
    above.push_back(below.back());
    below.pop_back();
    std::push_heap(above.begin(), above.end(), std::greater<>());
  }
  while (below.size() < rank) {
    std::pop_heap(above.begin(), above.end(), std::greater<>());
    below.push_back(above.back());
    above.pop_back();
    std::push_heap(below.begin(), below.end());
  }
}

void RunningQuartiles::add(double v) {
  ++n_;
  lower_.add(v, n_ / 4);
  upper_.add(v, n_ - (n_ + 3) / 4);  // floor(3n / 4) without forming 3n
}

}  // namespace tamsel::methods::portfolio
