/*
 * Appends rows to the block store. append opens a new block, reserved to a full block's values,
 * whenever the last block is full, then grows that block by one row. push_back copies a checked
 * row into the slot append returns.
 */
#include "base/row_blocks.hpp"

#include <algorithm>

#include "base/check.hpp"
#include "base/linalg.hpp"

namespace orvek {

RowBlocks::RowBlocks(std::size_t width, std::size_t block_rows)
    : width_(width), block_rows_(block_rows == 0 ? 1 : block_rows) {}

std::span<double> RowBlocks::append() {
  // With block_rows_ 4, rows 0, 4 and 8 open blocks; block_rows_ is at least 1, so the modulo is
  // defined.
  if (rows_ % block_rows_ == 0) {
    std::vector<double> block;
    block.reserve(checked_elements(block_rows_, width_));
    blocks_.push_back(std::move(block));
  }
  // Within the block's reserve: nothing already held moves.
  std::vector<double>& last = blocks_.back();
  last.resize(last.size() + width_);
  ++rows_;
  return {last.data() + last.size() - width_, width_};
}

void RowBlocks::push_back(std::span<const double> row) {
  ensure(row.size() == width_, "row width must match the store");
  const std::span<double> out = append();
  std::copy(row.begin(), row.end(), out.begin());
}

}  // namespace orvek
