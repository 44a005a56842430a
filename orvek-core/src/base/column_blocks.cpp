#include "base/column_blocks.hpp"

#include <algorithm>

#include "base/check.hpp"
#include "base/linalg.hpp"

namespace orvek {

ColumnBlocks::ColumnBlocks(std::size_t width, std::size_t block_rows)
    : width_(width), block_rows_(block_rows == 0 ? 1 : block_rows) {}

double* ColumnBlocks::next_slot() {
  const std::size_t at = rows_ % block_rows_;
  if (at == 0) {
    blocks_.reserve(blocks_.size() + 1);
    // Left uninitialised: a slot is written before it is read, and untouched pages cost nothing.
    blocks_.emplace_back(new double[checked_elements(block_rows_, width_)]);
  }
  return blocks_.back().get() + at;
}

void ColumnBlocks::push_back(std::span<const double> row) {
  ensure(row.size() == width_, "row width must match the store");
  double* slot = next_slot();
  for (std::size_t c = 0; c < width_; ++c) slot[c * block_rows_] = row[c];
  ++rows_;
}

void ColumnBlocks::push_back(std::span<const double> head, double last) {
  ensure(head.size() + 1 == width_, "row width must match the store");
  double* slot = next_slot();
  for (std::size_t c = 0; c < head.size(); ++c) slot[c * block_rows_] = head[c];
  slot[head.size() * block_rows_] = last;
  ++rows_;
}

void ColumnBlocks::copy_row(std::size_t r, std::span<double> out) const {
  const double* block = blocks_[r / block_rows_].get() + r % block_rows_;
  const std::size_t n = std::min(out.size(), width_);
  for (std::size_t c = 0; c < n; ++c) out[c] = block[c * block_rows_];
}

void ColumnBlocks::gather(std::size_t c, std::size_t first, std::size_t count, double* out) const {
  std::size_t block = first / block_rows_, at = first % block_rows_;
  for (std::size_t i = 0; i < count; ++block, at = 0) {
    const std::size_t take = std::min(count - i, block_rows_ - at);
    std::copy_n(column(block, c) + at, take, out + i);
    i += take;
  }
}

}  // namespace orvek
