// Descriptor-space pushes behind the cluster search's "soap" move: one damped Gauss-Newton step
// that moves the per-point local spectra toward a target built from the cluster's own spectra,
// with a ridge, rigid-body removal and a root-mean-square cap per point. `step_away` drives
// icosahedral-looking points toward fcc and pushes the rest apart; `step_away_cloud` tightens
// each species' cloud of three-body invariants, or pushes the cluster away from fivefold symmetry.
// Both return a new state and never fail: a push that cannot move returns a copy of x.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/rng.hpp"
#include "descriptors/soap.hpp"

namespace tamsel::soap_push {

// Which ideal 12-point shell `prototype_spectrum` describes: 1 fcc, 2 hcp, any other value ico.
enum : unsigned { kPrototypeIco = 0, kPrototypeFcc = 1, kPrototypeHcp = 2 };

// The single-channel power spectrum (spectrum_length(n_max, l_max) values) of the centre of the
// ideal shell of `kind` at unit mean radius around a point at the origin.
std::vector<double> prototype_spectrum(unsigned kind, const soap::SoapParams& settings);

// x plus one capped Gauss-Newton step of the single-channel spectra toward their target: points
// whose bonds are mostly icosahedral (or whose spectrum is softly nearest the ico prototype)
// toward the mean spectrum of the fcc-bonded points (the fcc prototype when there are none), the
// others reflected away from the mean of the non-icosahedral points. The step has no rigid-body
// part and a root-mean-square length per point of at most max(cap, 1e-6) (NaN acts as 1e-6).
// `list` and `rng` are not read: the result depends on neither. Panics with kStateLengthText when
// the length of x is not a multiple of 3.
std::vector<double> step_away(std::span<const double> x, std::span<const std::size_t> list,
                              const soap::SoapParams& settings, orvek::Rng& rng, double cap);

// Groups of point indices, as the soap move keeps them; `step_away_cloud` does not read them.
using IndexGroups = std::span<const std::vector<std::size_t>>;

// The general soap move, in one of three regimes:
// - species or mobile given: each mobile point's three-body invariants are driven toward the
//   mean of its species group while every power spectrum is held, one ridge Gauss-Newton step on
//   the stacked descriptor; immobile points (and, then, no rigid-body removal) are frozen; the
//   step is scaled to a root-mean-square length per point of max(cap, 1e-6). A copy of x when
//   the clouds are already tight (root-mean-square spread below 0.05) or nothing is mobile.
// - otherwise, fewer than 14 points: a push away from the best fivefold-rotated image, scaled to
//   the cap; none with at most 4 points or fewer than two axes of residual below 1.4.
// - otherwise: a push away from the image about one of two well-matched axes (the residual
//   nearest 0.9 when the top bit of one 32-bit draw is set, else the one nearest 0.99),
//   concentrated on the five points that move most and scaled to max(cap, 0.75); the draw is
//   taken only when at least two axes have a residual below 1.4.
// A fivefold result within 1e-12 of x in every coordinate is returned as an exact copy of x.
// `extra` is not read. Panics with kStateLengthText when the length of x is not a multiple of 3.
std::vector<double> step_away_cloud(std::span<const double> x, const soap::SoapParams& settings,
                                    std::optional<soap::Species> species,
                                    std::optional<std::span<const std::size_t>> mobile, double cap,
                                    std::optional<IndexGroups> extra, orvek::Rng& rng);

inline constexpr std::string_view kStateLengthText =
    "a cluster state must hold three coordinates per point";

}  // namespace tamsel::soap_push
