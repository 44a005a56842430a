// Rows of a fixed width appended one at a time and held in blocks of a fixed number of rows, each
// block laid out column by column: appending never moves or copies what is already held (a store
// grows to its rows, at most one block not yet filled and its tile, never to a transient second
// copy of itself), and a reader that walks one column over many rows reads consecutive memory. A
// row is read value by value or copied out.
//
// A row written straight into its block touches one cache line (and one page) per column. With a
// tile, rows are gathered row by row in a small buffer of a few rows and moved into their block
// a tile at a time, column by column, so that a run of consecutive slots of each column is
// written at once. The rows still in the tile are rows of the store like any other: every reader
// below sees them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace orvek {

class ColumnBlocks {
 public:
  // The most rows a tile gathers.
  static constexpr std::size_t kMaxTileRows = 32;

  // Rows of `width` values, `block_rows` rows to a block (at least one), gathered `tile_rows` at a
  // time (at most kMaxTileRows and block_rows; fewer than two: each row is written straight into
  // its block).
  ColumnBlocks(std::size_t width, std::size_t block_rows, std::size_t tile_rows = 0);

  // Appends a copy of `row`, which holds `width` values; panics "row width must match the store"
  // otherwise. Allocates a block when the last is full (and the tile with the first block); a
  // failed allocation leaves the store as it was.
  void push_back(std::span<const double> row);
  // Appends the row of `head` (width - 1 values) followed by `last`, as push_back({head..., last})
  // without forming that row first; panics "row width must match the store" otherwise.
  void push_back(std::span<const double> head, double last);

  std::size_t size() const { return rows_; }
  std::size_t width() const { return width_; }
  std::size_t block_rows() const { return block_rows_; }
  std::size_t tile_rows() const { return tile_rows_; }

  // Value c of row r (r < size(), c < width()).
  double at(std::size_t r, std::size_t c) const {
    if (r >= held_) return tile_[(r - held_) * width_ + c];
    return blocks_[r / block_rows_][c * block_rows_ + r % block_rows_];
  }
  // The first out.size() values of row r (at most width()) into out.
  void copy_row(std::size_t r, std::span<double> out) const;

  // out[i] = value c of row first + i, for i < count (first + count <= size()).
  void gather(std::size_t c, std::size_t first, std::size_t count, double* out) const;

  // Calls fn(first, m) for consecutive runs of rows that cover [0, count) in order (count <=
  // size()): a run lies within one block and holds either rows already in it or rows still in
  // the tile, never both, so at most block_rows() rows. column_run reads a run's column.
  template <class Fn>
  void for_each_run(std::size_t count, Fn&& fn) const {
    for (std::size_t first = 0; first < count;) {
      std::size_t end = std::min(count, (first / block_rows_ + 1) * block_rows_);
      if (first < held_ && end > held_) end = held_;
      fn(first, end - first);
      first = end;
    }
  }
  // Value c of the rows [first, first + m) of a run of for_each_run, consecutive: read in place
  // from the block, or copied into `spill` (room for kMaxTileRows values) for rows in the tile.
  const double* column_run(std::size_t c, std::size_t first, std::size_t m, double* spill) const {
    if (first < held_)
      return blocks_[first / block_rows_].get() + c * block_rows_ + first % block_rows_;
    for (std::size_t i = 0; i < m; ++i) spill[i] = tile_[(first - held_ + i) * width_ + c];
    return spill;
  }

 private:
  // Makes room for the next row: its block when the last is full (the pointer's room first, and
  // the tile with the first block, so that a failed allocation leaves the store as it was).
  void reserve_row();
  // Counts the row just written; moves the tile into its block once it is full or its block is.
  void commit_row();
  // Asks for the cache lines that the tile's k-th slice of columns moves into when the tile is
  // full (k < tile_rows_ - 1, one slice for each row gathered before the last): spread over the
  // rows the tile gathers, the wait for them overlaps the caller's own work instead of stalling
  // the move (whose stores the caller's lock then has to drain).
  void warm_slice(std::size_t k) const;
  static constexpr std::size_t kLineBytes = 64;

  std::size_t width_;
  std::size_t block_rows_;
  std::size_t tile_rows_;
  std::size_t rows_ = 0;
  std::size_t held_ = 0;  // rows in their blocks; rows [held_, rows_) are in the tile
  std::vector<std::unique_ptr<double[]>> blocks_;  // block_rows_ * width_ values each
  std::unique_ptr<double[]> tile_;                 // tile_rows_ rows of width_ values, row by row
};

}  // namespace orvek
