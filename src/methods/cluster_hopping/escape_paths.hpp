// Escape paths: evenly spaced images on the straight segment between two cluster states, each
// quenched through the search's charged quench callback and sorted into minima that left the
// start basin (fingerprint distance above the merge radius) and those that did not. The hop loop
// moves to the lowest escape when it lies below the current energy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "methods/cluster_hopping/fingerprint.hpp"
#include "methods/cluster_hopping/ledger.hpp"

namespace tamsel::methods::cluster_hopping::escape_paths {

// One quenched image.
struct PathImage {
  std::vector<double> minimum;  // the minimum the quench reached
  double t = 0.0;               // the image's position on the segment, in (0, 1)
  double energy = 0.0;          // the quench energy, always finite
};

struct PathOutcome {
  std::vector<PathImage> images;      // the images with a finite quench energy, in order of t
  std::vector<std::size_t> escapes;   // indices into images of minima outside the start basin
  std::optional<std::size_t> lowest;  // the image of lowest energy, the first on ties

  // The lowest-energy escape (the first, that is the nearest to the start, on ties); nullptr
  // when there is none. Points into `images`.
  const PathImage* best_escape() const;
};

// Records a quench result as the search's best when it qualifies (lower, and eligible); true
// when recorded.
using BestOffer = std::function<bool(std::span<const double>, double)>;

// What the images are quenched with: the search's ledger, its quench callback, the quench limit
// (the settings' quench_iters) and the search's best-offer test, through which every image passes.
struct QuenchContext {
  methods::cluster_hopping::Ledger& ledger;
  const methods::cluster_hopping::QuenchFn& quench;
  std::uint64_t quench_iters;
  const BestOffer& offer_best;
};

// What the minima are compared with: the run's fingerprint, the fingerprint of the start state
// and the basin threshold (the settings' merge_radius).
struct FingerprintContext {
  const methods::cluster_hopping::ClusterFingerprint& fingerprint;
  std::span<const double> reference;
  double merge_radius = 0.0;
};

// Quenches the k images t*b + (1 - t)*a, t = g/(k + 1) for g = 1..k in order. Stops before an
// image once the ledger's spent count has reached its budget, and when the callback returns a
// minimum of another length than the image. Every minimum is offered as the best through
// offer_best; an image with a non-finite energy is dropped. A minimum
// is an escape when its fingerprint lies farther than merge_radius (strictly) from the reference,
// over their common length. Empty, with nothing charged, when k = 0 or a and b differ in length.
PathOutcome interpolate_path(std::span<const double> a, std::span<const double> b, std::uint64_t k,
                             const QuenchContext& quench, const FingerprintContext& fingerprint);

}  // namespace tamsel::methods::cluster_hopping::escape_paths
