/*
 * Maps the portfolio's arms to and from their names, and picks a run's roster of enabled arms. It
 * also gives each arm's starting posterior weight and the mean usable box width. The names live in
 * a table parallel to the arm table and are indexed by the enum value. enabled_arms builds its
 * candidates as names and turns the names regime::order_arms returns back into arms through
 * arm_from_name.
 */
#include "methods/portfolio/arms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::methods::portfolio {

namespace {

// Kept in enum value order. arm_name and arm_from_name read this table and kArmNames at the same
// position, so the two tables must stay parallel.
constexpr std::array<Arm, kArmCount> kAllArms{
    Arm::Explore, Arm::Shift, Arm::Hop,     Arm::Surrogate, Arm::De,  Arm::Gle,
    Arm::TrPoll,  Arm::Gsa,   Arm::Variant, Arm::Pt,        Arm::Hmc, Arm::Reduced,
    Arm::Metad,   Arm::Tps,   Arm::AmSa,    Arm::DmcPop};

constexpr std::array<std::string_view, kArmCount> kArmNames{
    "explore", "shift", "hop", "surrogate", "de",    "gle", "tr_poll", "gsa",
    "variant", "pt",    "hmc", "reduced",   "metad", "tps", "am_sa",   "dmc_pop"};

}  // namespace

std::span<const Arm> all_arms() { return kAllArms; }

std::string_view arm_name(Arm arm) {
  // The enum value is the index, and ensure_index rejects any value outside the sixteen arms.
  const auto i = static_cast<std::size_t>(arm);
  orvek::ensure_index(i, kArmCount);
  return kArmNames[i];
}

std::optional<Arm> arm_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kArmCount; ++i)
    if (kArmNames[i] == name) return kAllArms[i];
  return std::nullopt;
}

std::vector<Arm> enabled_arms(std::uint64_t dim, bool has_gradient, std::uint64_t rounds,
                              regime::Regime regime, std::uint64_t k) {
  // order_arms receives the candidates in the order they are added below.
  std::vector<std::string_view> candidates;
  candidates.reserve(kArmCount);
  const auto add = [&](std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) candidates.push_back(name);
  };
  add({"explore"});
  if (has_gradient) add({"shift", "hop", "gle"});
  if (dim >= 2) add({"metad", "tps"});
  add({"dmc_pop", "am_sa", "surrogate", "de", "tr_poll", "gsa", "variant", "pt"});
  if (has_gradient) add({"hmc"});
  if (has_gradient && dim >= 9) add({"reduced"});

  // There are always at least nine candidates (explore plus the eight unconditional ones), so
  // every cap is at least 6 and never below the floor of 4.
  const std::uint64_t n = candidates.size();
  std::uint64_t cap = n;
  if (regime == regime::Regime::DerivativeFree) cap = 6;
  if (regime == regime::Regime::WideBox) cap = n < 8 ? n : 8;

  // rounds is the largest u64 when the scheduler only sizes its slice.
  std::uint64_t keep = orvek::sat_add(k, rounds / 8);
  // For example, k = 2 and rounds = 40 give 7, which DerivativeFree cuts to 6; k = 0 and rounds =
  // 16 give 2, which is raised to 4.
  if (keep < 4)
    keep = 4;
  else if (keep > cap)
    keep = cap;

  std::vector<Arm> roster;
  // A returned name that matches no arm is skipped, so the roster may hold fewer than keep arms.
  for (const std::string_view name : regime::order_arms(candidates, regime, keep))
    if (const auto arm = arm_from_name(name)) roster.push_back(*arm);
  return roster;
}

double initial_posterior(Arm arm, bool legacy, regime::Regime regime) {
  if (legacy) return 1.0;
  const std::span<const std::string_view> list = regime::preference_list(regime);
  const auto it = std::find(list.begin(), list.end(), arm_name(arm));
  double prior = arm == Arm::Explore ? 2.0 : 1.0;
  // Only preference positions 0, 1 and 2 lift the prior, giving 5.0, 3.75 and 2.5.
  if (it != list.end() && it - list.begin() < 3) {
    const auto j = static_cast<double>(it - list.begin());
    prior = orvek::max_num(5.0 - 1.25 * j, 2.0);
  }
  return orvek::max_num(prior, 1e-6);
}

double usable_width(double low, double high) {
  const double w = high - low;
  // A NaN or overflowed difference fails isfinite, and a crossed or empty axis fails the sign
  // test.
  return std::isfinite(w) && w > 0.0 ? w : 1.0;
}

double mean_usable_width(const orvek::Bounds& bounds) {
  if (bounds.dims == 0) return 0.0;
  // The usable widths summed in order, as box_geometry sums them for the regime rule, so the
  // two agree bit for bit on every box whose widths do not overflow.
  std::vector<double> widths(bounds.dims);
  double sum = 0.0;
  for (std::size_t k = 0; k < bounds.dims; ++k) {
    // Both bound vectors must hold at least dims entries.
    orvek::ensure_index(k, bounds.low.size());
    orvek::ensure_index(k, bounds.high.size());
    widths[k] = usable_width(bounds.low[k], bounds.high[k]);
    sum += widths[k];
  }
  return orvek::mean_of_terms(sum, widths);
}

}  // namespace tamsel::methods::portfolio
