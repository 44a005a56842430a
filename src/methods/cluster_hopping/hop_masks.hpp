// Species, molecules and masks of the hop loop: the per-point mask of movable points (from
// anchors grown along covalent bonds, or the configured mobile mask), the molecule groups of the
// Molecular move set (connected components of the neighbour graph, or of the covalent-bond graph
// with species), and the container step with a mask. Covalent radii after Cordero et al., Dalton
// Trans. 2008. Pure functions of the settings and the current state; nothing is drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "methods/cluster_hopping/config.hpp"
#include "methods/cluster_hopping/moves.hpp"

namespace tamsel::methods::cluster_hopping::masks {

// Atomic numbers 0 (a placeholder) to 96 have a radius, in the cluster's length unit.
inline constexpr std::size_t kCovalentRadii = 97;

// The covalent radius of atomic number z; 0 for z >= 97.
double covalent_radius(std::uint32_t z);

// Whether points i and j (with atomic numbers zi, zj) are bonded: closer than
// (r(zi) + r(zj)) * bond_factor; never when that bound is not positive.
bool bonded(std::span<const double> x, std::size_t i, std::size_t j, std::uint32_t zi, std::uint32_t zj,
            double bond_factor);

// The mask of one hop, one byte per point (nonzero = movable): with anchors and species, the points
// outside the anchor set grown anchor_depth rounds along covalent bonds among the first
// p = min(n, number of species) points; otherwise a copy of the mobile mask; otherwise none.
// Panics with the index-out-of-range text when an anchor is not below p.
std::optional<std::vector<std::uint8_t>> hop_mask(const config::Config& config, std::span<const double> x);

// The molecule groups of one hop: the connected components of the neighbour graph within
// neighbour_cutoff, or with species of the covalent-bond graph (points at or beyond the species
// list are groups of their own); each lists its points ascending, components by their smallest
// point.
moves::Groups molecule_groups(const config::Config& config, std::span<const double> x);

// The container step with a mask: the axis-aligned box of the movable points (nonzero mask
// byte) widened by `widen` on every side; every other point of the first n (mask byte 0, or
// beyond the mask) has each coordinate clamped into it. Nothing is recentred. Panics with the clamp's text
// ("clamp with crossed or NaN limits") when no point is movable.
void contain_masked(std::vector<double>& x, std::span<const std::uint8_t> mask, std::uint64_t n, double widen);

}  // namespace tamsel::methods::cluster_hopping::masks
