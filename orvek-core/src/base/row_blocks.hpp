// Rows of a fixed width appended one at a time and held in blocks of a fixed number of rows, so that
// appending never moves or copies the rows already held: a store grows to its rows and at most one
// block not yet filled, never to a transient second copy of itself. A row keeps its address while
// the store lives.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace orvek {

class RowBlocks {
 public:
  // Rows of `width` values, `block_rows` rows to a block (at least one).
  RowBlocks(std::size_t width, std::size_t block_rows);

  // Appends a row of zeros and returns it for the caller to fill; allocates a block when the last
  // is full. A failed allocation leaves the store as it was.
  std::span<double> append();
  // Appends a copy of `row`, which holds `width` values; panics "row width must match the store"
  // otherwise.
  void push_back(std::span<const double> row);

  std::size_t size() const { return rows_; }
  std::size_t width() const { return width_; }
  std::size_t block_rows() const { return block_rows_; }

  // Row r (r < size()).
  std::span<const double> operator[](std::size_t r) const {
    return {blocks_[r / block_rows_].data() + (r % block_rows_) * width_, width_};
  }

 private:
  std::size_t width_;
  std::size_t block_rows_;
  std::size_t rows_ = 0;
  std::vector<std::vector<double>> blocks_;  // each reserved to block_rows_ * width_ values
};

}  // namespace orvek
