#include "methods/portfolio/ledger.hpp"

#include <exception>
#include <system_error>

namespace tamsel::methods::portfolio {

BudgetLedger::BudgetLedger(std::uint64_t budget, std::uint64_t dim)
    : cap_(budget), archive_capacity_(budget), dim_(dim) {}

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
  if (inner_.archive_values.size() < archive_capacity_) {
    inner_.archive_points.insert(inner_.archive_points.end(), x.begin(), x.end());
    inner_.archive_values.push_back(value);
  }
}

std::vector<double> BudgetLedger::incumbent(const orvek::Bounds& box) const {
  Guard g(*this);
  if (inner_.best_x) return box.clip(*inner_.best_x);
  std::vector<double> c(box.dims);
  for (std::size_t i = 0; i < box.dims; ++i) c[i] = orvek::midpoint(box.low[i], box.high[i]);
  return c;
}

std::size_t BudgetLedger::archive_rows() const {
  Guard g(*this);
  return inner_.archive_values.size();
}

}  // namespace tamsel::methods::portfolio
