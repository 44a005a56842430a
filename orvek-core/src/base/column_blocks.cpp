#include "base/column_blocks.hpp"

#include <algorithm>

#include "base/check.hpp"
#include "base/linalg.hpp"

namespace orvek {

ColumnBlocks::ColumnBlocks(std::size_t width, std::size_t block_rows, std::size_t tile_rows)
    : width_(width), block_rows_(block_rows == 0 ? 1 : block_rows) {
  const std::size_t t = std::min({tile_rows, kMaxTileRows, block_rows_});
  tile_rows_ = t < 2 ? 0 : t;
}

void ColumnBlocks::reserve_row() {
  if (rows_ % block_rows_ != 0) return;
  blocks_.reserve(blocks_.size() + 1);
  if (tile_rows_ != 0 && !tile_) tile_.reset(new double[checked_elements(tile_rows_, width_)]);
  // Left uninitialised: a slot is written before it is read, and untouched pages cost nothing.
  blocks_.emplace_back(new double[checked_elements(block_rows_, width_)]);
}

void ColumnBlocks::commit_row() {
  ++rows_;
  if (tile_rows_ == 0) {
    held_ = rows_;
    return;
  }
  const std::size_t m = rows_ - held_;
  if (m < tile_rows_ && rows_ % block_rows_ != 0) {
    warm_slice(m - 1);
    return;
  }
  // The tile's rows are the last block's slots from held_ on; each column's run is written whole.
  double* block = blocks_.back().get() + held_ % block_rows_;
  const double* tile = tile_.get();
  for (std::size_t c = 0; c < width_; ++c) {
    double* out = block + c * block_rows_;
    for (std::size_t i = 0; i < m; ++i) out[i] = tile[i * width_ + c];
  }
  held_ = rows_;
}

void ColumnBlocks::warm_slice(std::size_t k) const {
  // Columns are spread over the tile's rows, so that every column is warmed once per tile.
  const std::size_t per_row = (width_ + tile_rows_ - 1) / tile_rows_;
  const std::size_t first = k * per_row, last = std::min(width_, first + per_row);
  const std::size_t at = held_ % block_rows_;
  const std::size_t bytes = std::min(tile_rows_, block_rows_ - at) * sizeof(double);
  const char* block = reinterpret_cast<const char*>(blocks_.back().get() + at);
  for (std::size_t c = first; c < last; ++c) {
    const char* run = block + c * block_rows_ * sizeof(double);
    for (std::size_t b = 0; b < bytes; b += kLineBytes) __builtin_prefetch(run + b, 1, 3);
    __builtin_prefetch(run + bytes - 1, 1, 3);
  }
}

void ColumnBlocks::push_back(std::span<const double> row) {
  ensure(row.size() == width_, "row width must match the store");
  reserve_row();
  if (tile_rows_ != 0) {
    std::copy(row.begin(), row.end(), tile_.get() + (rows_ - held_) * width_);
  } else {
    double* slot = blocks_.back().get() + rows_ % block_rows_;
    for (std::size_t c = 0; c < width_; ++c) slot[c * block_rows_] = row[c];
  }
  commit_row();
}

void ColumnBlocks::push_back(std::span<const double> head, double last) {
  ensure(head.size() + 1 == width_, "row width must match the store");
  reserve_row();
  if (tile_rows_ != 0) {
    double* slot = std::copy(head.begin(), head.end(), tile_.get() + (rows_ - held_) * width_);
    *slot = last;
  } else {
    double* slot = blocks_.back().get() + rows_ % block_rows_;
    for (std::size_t c = 0; c < head.size(); ++c) slot[c * block_rows_] = head[c];
    slot[head.size() * block_rows_] = last;
  }
  commit_row();
}

void ColumnBlocks::copy_row(std::size_t r, std::span<double> out) const {
  const std::size_t n = std::min(out.size(), width_);
  if (r >= held_) {
    std::copy_n(tile_.get() + (r - held_) * width_, n, out.begin());
    return;
  }
  const double* block = blocks_[r / block_rows_].get() + r % block_rows_;
  for (std::size_t c = 0; c < n; ++c) out[c] = block[c * block_rows_];
}

void ColumnBlocks::gather(std::size_t c, std::size_t first, std::size_t count, double* out) const {
  const std::size_t last = first + count;
  std::size_t r = first;
  while (r < held_ && r < last) {
    const std::size_t end = std::min({last, held_, (r / block_rows_ + 1) * block_rows_});
    std::copy_n(blocks_[r / block_rows_].get() + c * block_rows_ + r % block_rows_, end - r,
                out + (r - first));
    r = end;
  }
  for (; r < last; ++r) out[r - first] = tile_[(r - held_) * width_ + c];
}

}  // namespace orvek
