// A scope that writes a ceiling back into the budget ledger when it ends, by return or by exception,
// for the routines that narrow the ceiling around their own work.
#pragma once

#include <cstdint>

#include "base/numeric.hpp"
#include "methods/portfolio/ledger.hpp"

namespace tamsel::methods::portfolio {

class CapScope {
 public:
  CapScope(BudgetLedger& ledger, std::uint64_t restore_cap) : ledger_(ledger), cap_(restore_cap) {}
  ~CapScope() { ledger_.set_cap(cap_); }
  CapScope(const CapScope&) = delete;
  CapScope& operator=(const CapScope&) = delete;

 private:
  BudgetLedger& ledger_;
  std::uint64_t cap_;
};

// min(restore_cap, used + units), the sum saturating: the ceiling of a share of `units` units.
inline std::uint64_t share_cap(const BudgetLedger& ledger, std::uint64_t units,
                               std::uint64_t restore_cap) {
  const std::uint64_t want = orvek::sat_add(ledger.used(), units);
  return want < restore_cap ? want : restore_cap;
}

}  // namespace tamsel::methods::portfolio
