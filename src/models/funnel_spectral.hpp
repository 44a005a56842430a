// Funnel detection: the transition graph of basins cut in two by the sign of its Fiedler vector
// (the second eigenvector of the normalised Laplacian; Fiedler, Czech. Math. J. 1973; Shi and
// Malik, IEEE TPAMI 2000), with the spectral gap lambda_2 as a measure of how well the two groups
// of basins are separated. Deterministic; draws nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "models/spectral.hpp"

namespace tamsel::funnel_spectral {

// A two-way split of the active basins.
struct Partition {
  std::vector<std::size_t> nodes;  // ids of the active basins, ascending
  std::vector<bool> side;          // per node: its Fiedler coordinate is >= 0 (-0 included; NaN is not)
  double gap = 0.0;                // lambda_2 of the normalised Laplacian; +inf without a value
};

using SplitOutcome = std::variant<Partition, spectral::EmbeddingFailure>;

// The owner records each counted hop as (previous basin, current basin, 1.0) into `graph`, adds
// one to `since_split`, and calls `split` when it decides to.
struct FunnelSpectrum {
  spectral::TransitionGraph graph;
  std::uint64_t since_split = 0;  // transitions since the last split attempt; split resets it
  std::uint64_t splits = 0;       // successful splits (diagnostic)
  std::uint64_t failures = 0;     // refused splits (diagnostic)

  // Embeds the active basins in two coordinates and splits them by the sign of the first. Resets
  // `since_split` whatever the outcome; a refusal (fewer than 3 active basins, a non-positive
  // degree) is counted in `failures` and returned. Leaves the graph unchanged. Which side is
  // `true` follows the eigen-solver's sign and may swap as the graph grows.
  SplitOutcome split();
};

}  // namespace tamsel::funnel_spectral
