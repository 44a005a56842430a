/*
 * Quenches images along the straight segment from a to b and sorts their minima by fingerprint
 * distance from the reference. interpolate_path fills a PathOutcome in order of t, charging each
 * quench to the shared ledger and offering every minimum as the search's best. best_escape then
 * chooses among the recorded escapes.
 */
#include "methods/cluster_hopping/escape_paths.hpp"

#include <cmath>
#include <utility>

#include "base/check.hpp"

namespace tamsel::methods::cluster_hopping::escape_paths {

const PathImage* PathOutcome::best_escape() const {
  const PathImage* best = nullptr;
  for (std::size_t i : escapes) {
    orvek::ensure_index(i, images.size());
    // Strict < keeps the earliest escape on equal energies, and each stored index is checked
    // against images.
    if (best == nullptr || images[i].energy < best->energy) best = &images[i];
  }
  return best;
}

PathOutcome interpolate_path(std::span<const double> a, std::span<const double> b, std::uint64_t k,
                             const QuenchContext& quench, const FingerprintContext& fingerprint) {
  PathOutcome out;
  if (k == 0 || a.size() != b.size()) return out;
  methods::cluster_hopping::Ledger& ledger = quench.ledger;
  // Dividing by k + 1 keeps every image strictly inside the segment: k = 3 gives t = 0.25, 0.5 and
  // 0.75.
  const double denom = static_cast<double>(k) + 1.0;
  std::vector<double> image(a.size());
  for (std::uint64_t g = 1; g <= k; ++g) {
    const double t = static_cast<double>(g) / denom;
    for (std::size_t i = 0; i < a.size(); ++i) image[i] = t * b[i] + (1.0 - t) * a[i];
    if (ledger.spent >= ledger.budget) break;
    methods::cluster_hopping::Quenched q = quench.quench(ledger, image, quench.quench_iters);
    if (q.minimum.size() != image.size()) break;
    // The offer comes before the finiteness check, so an image whose energy is non-finite still
    // reaches offer_best.
    quench.offer_best(q.minimum, q.energy);
    if (!std::isfinite(q.energy)) continue;
    const std::vector<double> fp = fingerprint.fingerprint.describe(q.minimum);
    const double d = methods::cluster_hopping::fingerprint_distance(fp, fingerprint.reference);
    const std::size_t index = out.images.size();
    out.images.push_back({std::move(q.minimum), t, q.energy});
    if (d > fingerprint.merge_radius) out.escapes.push_back(index);
    if (!out.lowest || q.energy < out.images[*out.lowest].energy) out.lowest = index;
  }
  return out;
}

}  // namespace tamsel::methods::cluster_hopping::escape_paths
