// Rows of a fixed width appended one at a time and held in blocks of a fixed number of rows, each
// block laid out column by column: appending never moves or copies what is already held (a store
// grows to its rows and at most one block not yet filled, never to a transient second copy of
// itself), and a reader that walks one column over many rows reads consecutive memory. A row is
// read value by value or copied out.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace orvek {

class ColumnBlocks {
 public:
  // Rows of `width` values, `block_rows` rows to a block (at least one).
  ColumnBlocks(std::size_t width, std::size_t block_rows);

  // Appends a copy of `row`, which holds `width` values; panics "row width must match the store"
  // otherwise. Allocates a block when the last is full; a failed allocation leaves the store as
  // it was.
  void push_back(std::span<const double> row);
  // Appends the row of `head` (width - 1 values) followed by `last`, as push_back({head..., last})
  // without forming that row first; panics "row width must match the store" otherwise.
  void push_back(std::span<const double> head, double last);

  std::size_t size() const { return rows_; }
  std::size_t width() const { return width_; }
  std::size_t block_rows() const { return block_rows_; }

  // Value c of row r (r < size(), c < width()).
  double at(std::size_t r, std::size_t c) const {
    return blocks_[r / block_rows_][c * block_rows_ + r % block_rows_];
  }
  // The first out.size() values of row r (at most width()) into out.
  void copy_row(std::size_t r, std::span<double> out) const;

  // Column c of block b: block_rows() slots, of which the rows held in that block come first.
  const double* column(std::size_t b, std::size_t c) const {
    return blocks_[b].get() + c * block_rows_;
  }

  // out[i] = value c of row first + i, for i < count (first + count <= size()).
  void gather(std::size_t c, std::size_t first, std::size_t count, double* out) const;

 private:
  std::size_t width_;
  std::size_t block_rows_;
  std::size_t rows_ = 0;
  // The next row's first slot, allocating its block when the last is full (and the pointer's room
  // first, so that a failed allocation leaves the store as it was); the row counts once written.
  double* next_slot();
  std::vector<std::unique_ptr<double[]>> blocks_;  // block_rows_ * width_ values each
};

}  // namespace orvek
