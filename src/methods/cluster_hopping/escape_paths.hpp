// Escape paths: evenly spaced images on the straight segment between two cluster states, each
// quenched through the search's charged quench callback and sorted into minima that left the
// start basin (fingerprint distance above the merge radius) and those that did not. The hop loop
// moves to the lowest escape when it lies below the current energy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "methods/cluster_hopping/config.hpp"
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

// What the images are quenched with: the search's ledger, its quench callback, the settings (of
// which quench_iters is the quench limit) and the gradient callback of the eligibility test
// (none: sanity alone).
struct QuenchContext {
  methods::cluster_hopping::Ledger& ledger;
  const methods::cluster_hopping::QuenchFn& quench;
  const methods::cluster_hopping::config::Config& config;
  const methods::cluster_hopping::GradientFn* gradient = nullptr;
};

// What the minima are compared with: the run's fingerprint, the fingerprint of the start state
// and the settings (of which merge_radius is the basin threshold).
struct FingerprintContext {
  const methods::cluster_hopping::ClusterFingerprint& fingerprint;
  std::span<const double> reference;
  const methods::cluster_hopping::config::Config& config;
};

// Quenches the k images t*b + (1 - t)*a, t = g/(k + 1) for g = 1..k in order. Stops before an
// image once the ledger's spent count has reached its budget, and when the callback returns a
// minimum of another length than the image. A quench energy below the ledger's best makes it the
// new best (with a copy of the minimum) when the minimum is eligible (sane, and its charged
// gradient below quench_grad_tol when a gradient callback is given); an image with a non-finite
// energy is dropped. A minimum
// is an escape when its fingerprint lies farther than merge_radius (strictly) from the reference,
// over their common length. Empty, with nothing charged, when k = 0 or a and b differ in length.
PathOutcome interpolate_path(std::span<const double> a, std::span<const double> b, std::uint64_t k,
                             const QuenchContext& quench, const FingerprintContext& fingerprint);

}  // namespace tamsel::methods::cluster_hopping::escape_paths
