/*
 * Holds the per-regime arm preference lists and the preference rule's parameters, picks a regime
 * from the problem shape by a first-match rule, and orders arm names by preference. The three
 * per-regime lookups index the same six regimes, and order_arms merges one regime's list with the
 * caller's names.
 */
#include "methods/portfolio/regime.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "features.hpp"

namespace tamsel::methods::portfolio::regime {

namespace {

using namespace std::string_view_literals;

// Each list is in preference order, earliest first. Only kNoisy holds "explore", and
// kDerivativeFree is the shortest, with ten names.
constexpr std::array kSmoothLowDim{"shift"sv, "am_sa"sv, "hop"sv, "dmc_pop"sv, "metad"sv, "tps"sv,
    "gle"sv, "tr_poll"sv, "surrogate"sv, "de"sv, "gsa"sv, "variant"sv, "pt"sv, "hmc"sv};
constexpr std::array kSmoothHighDim{"am_sa"sv, "gle"sv, "hop"sv, "dmc_pop"sv, "reduced"sv,
    "shift"sv, "metad"sv, "tps"sv, "hmc"sv, "surrogate"sv, "de"sv, "gsa"sv, "tr_poll"sv,
    "variant"sv, "pt"sv};
constexpr std::array kNoisy{"explore"sv, "dmc_pop"sv, "gsa"sv, "de"sv, "surrogate"sv, "metad"sv,
    "tps"sv, "variant"sv, "pt"sv, "hop"sv, "gle"sv, "tr_poll"sv, "hmc"sv, "reduced"sv};
constexpr std::array kDerivativeFree{"dmc_pop"sv, "de"sv, "gsa"sv, "am_sa"sv, "variant"sv,
    "metad"sv, "tps"sv, "surrogate"sv, "tr_poll"sv, "pt"sv};
constexpr std::array kWideBox{"gsa"sv, "de"sv, "dmc_pop"sv, "hop"sv, "metad"sv, "tps"sv, "am_sa"sv,
    "variant"sv, "pt"sv, "surrogate"sv, "tr_poll"sv, "shift"sv, "gle"sv, "hmc"sv};
constexpr std::array kGeneral{"shift"sv, "hop"sv, "am_sa"sv, "dmc_pop"sv, "metad"sv, "tps"sv,
    "gle"sv, "surrogate"sv, "de"sv, "tr_poll"sv, "gsa"sv, "variant"sv, "pt"sv, "hmc"sv,
    "reduced"sv};

// Both tables are indexed by the Regime value: SmoothLowDim fires with probability 0.35 and draws
// from its top 3 names, while General fires with 0.2 and draws from its top 2.
constexpr std::array<double, kRegimeCount> kPreferenceProbability{0.35, 0.4, 0.35, 0.5, 0.55, 0.2};
constexpr std::array<std::uint64_t, kRegimeCount> kPreferenceTopK{3, 3, 2, 2, 3, 2};

// Panics on a value outside the six regimes rather than reading past the tables.
std::size_t index_of(Regime regime) {
  const auto i = static_cast<std::size_t>(regime);
  orvek::ensure_index(i, kRegimeCount);
  return i;
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::span<const std::string_view> preference_list(Regime regime) {
  switch (regime) {
    case Regime::SmoothLowDim: return kSmoothLowDim;
    case Regime::SmoothHighDim: return kSmoothHighDim;
    case Regime::Noisy: return kNoisy;
    case Regime::DerivativeFree: return kDerivativeFree;
    case Regime::WideBox: return kWideBox;
    case Regime::General: return kGeneral;
  }
  // Reached only for a value outside the enumerators, so such a value panics in the same way as in
  // index_of.
  orvek::ensure_index(static_cast<std::size_t>(regime), kRegimeCount);
  return {};
}

double preference_probability(Regime regime) { return kPreferenceProbability[index_of(regime)]; }

std::uint64_t preference_top_k(Regime regime) { return kPreferenceTopK[index_of(regime)]; }

// Example: with no noise, dims 3, mean width 12 and a gradient, the wide-box test fires first and
// gives WideBox, not SmoothLowDim. The same box with dims 1 skips that test and gives
// SmoothLowDim.
Regime choose_regime(const ProblemShape& s) {
  if (s.legacy) return Regime::General;
  if (s.noise_given) return Regime::Noisy;
  if (s.dims >= 2 && s.mean_width > 9.0 && std::isfinite(s.mean_width)) return Regime::WideBox;
  if (s.has_gradient) {
    if (s.dims <= 5) return Regime::SmoothLowDim;
    return s.dims <= 19 ? Regime::General : Regime::SmoothHighDim;
  }
  // Written as "not >= 8" so that a NaN aspect counts as compact.
  if (s.dims < 5 && !(s.aspect >= 8.0)) return Regime::General;
  return Regime::DerivativeFree;
}

// Example: names {de, explore, hop, x} under General with keep 3: explore first, then hop and de
// in General's order, then x, giving four names. Truncation leaves [explore, hop, de].
std::vector<std::string_view> order_arms(std::span<const std::string_view> names, Regime regime,
                                         std::uint64_t keep) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  // Every name taken is the caller's own view, so the result borrows only from `names`.
  const auto take = [&](std::string_view name) {
    // Names missing from `names` and names already placed are skipped, so neither the preference
    // pass nor the final pass can add a duplicate.
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end() && !contains(out, name)) out.push_back(*it);
  };
  take("explore");
  for (const std::string_view p : preference_list(regime))
    if (p != "explore") take(p);
  for (const std::string_view n : names) take(n);
  // With keep 0, one name is still kept whenever any name matched.
  const std::uint64_t limit = keep < 1 ? 1 : keep;
  if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace tamsel::methods::portfolio::regime
