#include "methods/portfolio/ledger.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

#include "additive.hpp"
#include "base/memory.hpp"

namespace tamsel::methods::portfolio {
namespace {

// A row's bytes: dim coordinates and the value.
std::uint64_t row_bytes(std::uint64_t dim) { return orvek::sat_mul(orvek::sat_add(dim, 1), 8); }

// About 1 MiB of rows to an archive block and its tile together, so that a block costs little
// beside the run.
constexpr std::uint64_t kArchiveBlockBytes = std::uint64_t{1} << 20;
// The most the archive's tile takes: small beside a block, and within the second-level cache.
constexpr std::uint64_t kArchiveTileBytes = std::uint64_t{64} << 10;

// The rows kArchiveBlockBytes holds, at least one.
std::uint64_t block_span_rows(std::uint64_t dim) {
  const std::uint64_t rows = kArchiveBlockBytes / row_bytes(dim);
  return rows < 1 ? 1 : rows;
}

// Rows the archive gathers before moving them into their block: as many as kArchiveTileBytes
// holds, at most ColumnBlocks::kMaxTileRows and an eighth of a block's span; none where that is
// fewer than two (each row is then written straight into its block).
std::uint64_t tile_rows_for(std::uint64_t dim) {
  const std::uint64_t rows = std::min({kArchiveTileBytes / row_bytes(dim),
                                       std::uint64_t{orvek::ColumnBlocks::kMaxTileRows},
                                       block_span_rows(dim) / 8});
  return rows < 2 ? 0 : rows;
}

// Rows to an archive block: a block's span less the tile's rows, at least one.
std::uint64_t block_rows_for(std::uint64_t dim) {
  return block_span_rows(dim) - tile_rows_for(dim);
}

// What a run holds for its archive beside its rows' costs: the slots of a block not yet filled
// and the tile (one block's span less a row, as without a tile, so the tile leaves the capacity
// and the bound as they were), and what a small surrogate fit holds beyond its per-row data.
std::uint64_t archive_overhead(std::uint64_t dim) {
  return orvek::sat_add(
      orvek::sat_mul(block_rows_for(dim) + tile_rows_for(dim) - 1, row_bytes(dim)),
      orvek::additive::kHeldFitBytes);
}

}  // namespace

std::uint64_t archive_row_cost(std::uint64_t dim) {
  return orvek::sat_add(row_bytes(dim), kRowBookkeepingBytes + kRowReaderBytes);
}

std::uint64_t archive_capacity_for(std::uint64_t budget, std::uint64_t dim) {
  const std::uint64_t rows = kArchiveBytes / row_bytes(dim);
  const std::uint64_t room = orvek::sat_sub(kRunArchiveBytes, archive_overhead(dim));
  const std::uint64_t held = room / archive_row_cost(dim);
  return std::min({budget, rows, held});
}

std::uint64_t archive_peak_bytes(std::uint64_t budget, std::uint64_t dim) {
  const std::uint64_t rows = archive_capacity_for(budget, dim);
  // The last block may be reserved before its rows arrive.
  return orvek::sat_add(orvek::sat_mul(rows, archive_row_cost(dim)), archive_overhead(dim));
}

LedgerInner::LedgerInner(std::uint64_t dim, std::uint64_t capacity)
    : archive(static_cast<std::size_t>(orvek::sat_add(dim, 1)), [&] {
        const std::uint64_t rows = block_rows_for(dim);
        return static_cast<std::size_t>(rows < capacity ? rows : capacity);
      }(), static_cast<std::size_t>(tile_rows_for(dim))) {}

BudgetLedger::BudgetLedger(std::uint64_t budget, std::uint64_t dim)
    : inner_(dim, archive_capacity_for(budget, dim)),
      quartiles_(static_cast<std::size_t>(archive_capacity_for(budget, dim))),
      cap_(budget),
      budget_(budget),
      archive_capacity_(archive_capacity_for(budget, dim)),
      dim_(dim) {}

std::uint64_t BudgetLedger::archive_bytes() const {
  return orvek::sat_mul(archive_capacity_, row_bytes(dim_));
}

std::uint64_t BudgetLedger::peak_bytes() const { return archive_peak_bytes(budget_, dim_); }

orvek::MemoryTooLarge BudgetLedger::shortfall() const {
  // The run's own charge where its entry made one, else the archive's.
  const std::optional<orvek::MemoryCharge>& charge = orvek::memory_charge();
  return orvek::MemoryTooLarge(orvek::memory_shortfall_text(
      charge ? *charge
             : orvek::MemoryCharge{"budget", budget_, orvek::with_allocator_room(peak_bytes())}));
}

BudgetLedger::Guard::Guard(const BudgetLedger& l)
    : ledger_(l), exceptions_at_entry_(std::uncaught_exceptions()) {
  try {
    ledger_.lock_.lock();
  } catch (const std::system_error&) {
    orvek::panic("ledger lock");
  }
  if (ledger_.poisoned_) {
    ledger_.lock_.unlock();
    orvek::panic("ledger lock");
  }
}

BudgetLedger::Guard::~Guard() {
  // A block left by an exception may have written half a row; later holders must not read it.
  if (std::uncaught_exceptions() > exceptions_at_entry_) ledger_.poisoned_ = true;
  ledger_.lock_.unlock();
}

bool BudgetLedger::try_charge(std::uint64_t k) {
  std::uint64_t used = used_.load();
  for (;;) {
    const std::uint64_t cap = cap_.load();
    if (used >= cap || cap - used < k) return false;
    // On failure `used` is reloaded with the value that came first.
    if (used_.compare_exchange_weak(used, used + k)) return true;
  }
}

std::uint64_t BudgetLedger::remaining() const {
  const std::uint64_t used = used_.load();
  const std::uint64_t cap = cap_.load();
  return used >= cap ? 0 : cap - used;
}

void BudgetLedger::record(std::span<const double> x, double value, const orvek::Bounds& box) {
  if (!std::isfinite(value)) return;
  // A row of another length would shift every later row of the flat archive.
  if (x.size() != dim_) return;
  if (!box.contains(x)) return;
  Guard g(*this);
  if (value < best_.load()) {
    inner_.best_x = std::vector<double>(x.begin(), x.end());
    best_.store(value);
  }
  if (inner_.rows() < archive_capacity_) {
    const bool lowest = !inner_.best_row || value < inner_.value(*inner_.best_row);
    try {
      inner_.archive.push_back(x, value);
    } catch (const std::bad_alloc&) {
      throw shortfall();
    }
    if (lowest) inner_.best_row = inner_.rows() - 1;
  }
}

std::vector<double> BudgetLedger::incumbent(const orvek::Bounds& box) const {
  Guard g(*this);
  if (inner_.best_x) return box.clip(*inner_.best_x);
  std::vector<double> c(box.dims);
  for (std::size_t i = 0; i < box.dims; ++i) c[i] = orvek::midpoint(box.low[i], box.high[i]);
  return c;
}

BudgetLedger::Quartiles BudgetLedger::archive_quartiles() const {
  Guard g(*this);
  try {
    for (; quartile_rows_ < inner_.rows(); ++quartile_rows_)
      quartiles_.add(inner_.value(quartile_rows_));
  } catch (const std::bad_alloc&) {
    throw shortfall();
  }
  Quartiles q;
  q.n = quartiles_.size();
  if (q.n != 0) {
    q.lower = quartiles_.lower();
    q.upper = quartiles_.upper();
  }
  return q;
}

std::size_t BudgetLedger::archive_rows() const {
  Guard g(*this);
  return inner_.rows();
}

}  // namespace tamsel::methods::portfolio
