/*
 * Stores fixed-width rows of doubles column by column in blocks of block_rows_ rows, with value c
 * of a block's row i at c * block_rows_ + i. Rows are staged row-major in a small tile and moved,
 * transposed, into the current block when the tile fills or the block ends. held_ counts rows
 * already moved, so rows held_ .. rows_ - 1 live in the tile. With tile_rows_ 0, push_back writes
 * straight into the block with stride block_rows_.
 */
#include "base/column_blocks.hpp"

#include <algorithm>
#include <cstring>

#include "base/check.hpp"
#include "base/linalg.hpp"

namespace orvek {
namespace {

typedef double V2 __attribute__((vector_size(16)));
typedef long long M2 __attribute__((vector_size(16)));

V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }

// The m rows of `width` values at `tile`, row by row, into the slots out[c * stride + i] (value c
// of row i): each column's run of m slots written whole, two columns of two rows at a time.
void move_tile(const double* tile, std::size_t width, std::size_t m, double* out,
               std::size_t stride) {
  std::size_t c = 0;
  for (; c + 2 <= width; c += 2) {
    double* out0 = out + c * stride;
    double* out1 = out0 + stride;
    std::size_t i = 0;
    for (; i + 2 <= m; i += 2) {
      const V2 a = load2(tile + i * width + c);
      const V2 b = load2(tile + (i + 1) * width + c);
      // Shuffle {0, 2} picks a[0] and b[0], which are column c of rows i and i + 1, now adjacent
      // in out0; {1, 3} does the same for column c + 1.
      store2(out0 + i, __builtin_shuffle(a, b, M2{0, 2}));
      store2(out1 + i, __builtin_shuffle(a, b, M2{1, 3}));
    }
    for (; i < m; ++i) {
      out0[i] = tile[i * width + c];
      out1[i] = tile[i * width + c + 1];
    }
  }
  for (; c < width; ++c)
    for (std::size_t i = 0; i < m; ++i) out[c * stride + i] = tile[i * width + c];
}

}  // namespace

ColumnBlocks::ColumnBlocks(std::size_t width, std::size_t block_rows, std::size_t tile_rows)
    : width_(width), block_rows_(block_rows == 0 ? 1 : block_rows) {
  // A tile holds between two rows and one block's worth, so it never spans two blocks; tile_rows 1
  // or block_rows 1 gives no tile.
  const std::size_t t = std::min({tile_rows, kMaxTileRows, block_rows_});
  tile_rows_ = t < 2 ? 0 : t;
}

void ColumnBlocks::reserve_row() {
  // A new block is needed only when rows_ sits on a block boundary.
  if (rows_ % block_rows_ != 0) return;
  // Reserving first keeps the emplace from reallocating, so the new block is owned as soon as it
  // is allocated.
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
  // Moves when the tile is full or the committed row ends the block; with block_rows 6 and
  // tile_rows 4, moves happen after rows 4 and 6.
  if (m < tile_rows_ && rows_ % block_rows_ != 0) {
    warm_slice(m - 1);
    return;
  }
  move_tile(tile_.get(), width_, m, blocks_.back().get() + held_ % block_rows_, block_rows_);
  held_ = rows_;
}

void ColumnBlocks::warm_slice(std::size_t k) const {
  // Columns are spread over the rows before the tile's last, so that every column is warmed once
  // per tile before the move.
  const std::size_t per_row = (width_ + tile_rows_ - 2) / (tile_rows_ - 1);
  const std::size_t first = k * per_row, last = std::min(width_, first + per_row);
  const std::size_t at = held_ % block_rows_;
  const std::size_t bytes = std::min(tile_rows_, block_rows_ - at) * sizeof(double);
  const char* block = reinterpret_cast<const char*>(blocks_.back().get() + at);
  for (std::size_t c = first; c < last; ++c) {
    const char* run = block + c * block_rows_ * sizeof(double);
    for (std::size_t b = 0; b < bytes; b += kLineBytes) __builtin_prefetch(run + b, 1, 3);
    // Also touches the run's final line when bytes is not a multiple of kLineBytes.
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
  // Rows at or past held_ are still staged row-major in the tile.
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
    // A run stops at its block's end or at held_, so each copy_n stays within one contiguous
    // column run.
    const std::size_t end = std::min({last, held_, (r / block_rows_ + 1) * block_rows_});
    std::copy_n(blocks_[r / block_rows_].get() + c * block_rows_ + r % block_rows_, end - r,
                out + (r - first));
    r = end;
  }
  // The remaining rows come from the tile, where one column has stride width_.
  for (; r < last; ++r) out[r - first] = tile_[(r - held_) * width_ + c];
}

}  // namespace orvek
