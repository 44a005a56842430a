/*
 * Splits the active basins of the transition graph in two by the sign of the first coordinate of a
 * two-coordinate Laplacian embedding. An embedder refusal is returned as it is.
 */
#include "models/funnel_spectral.hpp"

#include <limits>

namespace tamsel::funnel_spectral {

SplitOutcome FunnelSpectrum::split() {
  since_split = 0;
  spectral::Adjacency adj = graph.adjacency();
  spectral::EmbeddingOutcome outcome = spectral::laplacian_embedding(adj.weights, 2);
  if (const auto* failure = std::get_if<spectral::EmbeddingFailure>(&outcome)) {
    ++failures;
    return *failure;
  }
  const spectral::Embedding& emb = std::get<spectral::Embedding>(outcome);
  ++splits;
  Partition part;
  part.side.resize(adj.ids.size());
  // A coordinate of exactly zero counts as the true side.
  for (std::size_t i = 0; i < adj.ids.size(); ++i) part.side[i] = emb.coordinates(i, 0) >= 0.0;
  part.gap = emb.values.empty() ? std::numeric_limits<double>::infinity() : emb.values[0];
  // The ids are moved only after `side` has been sized from them, so these steps must stay in this
  // order.
  part.nodes = std::move(adj.ids);
  return part;
}

}  // namespace tamsel::funnel_spectral
