/*
 * Builds one empty basin bias per chain, all with one fingerprint kind; the hill height can be
 * scaled along the temperature ladder.
 */
#include "methods/cluster_hopping/chain_biases.hpp"

#include <cmath>

namespace tamsel::methods::cluster_hopping {

std::vector<bias::BasinBias<ClusterFingerprint>> build_chain_biases(const ChainBiasSettings& settings,
                                                                    std::size_t n_chains) {
  FingerprintKind kind = fingerprint_kind_from_byte(settings.fingerprint);
  // Only byte 0 with the raw flag switches the kind to coordinates.
  if (settings.fingerprint == 0 && settings.raw_chain_fingerprint) kind = FingerprintKind::Coordinates;
  // A single chain is excluded because the exponent divides by n_chains - 1.
  const bool scaled = settings.scale_chain_w0 && n_chains >= 2;
  std::vector<bias::BasinBias<ClusterFingerprint>> biases;
  biases.reserve(n_chains);
  for (std::size_t i = 0; i < n_chains; ++i) {
    double w0 = settings.w0;
    if (scaled) {
      const double exponent = static_cast<double>(i) / static_cast<double>(n_chains - 1);
      const double t_i = settings.temperature * std::pow(settings.temperature_ratio, exponent);
      // Example: with w0 0.25, T 0.8, R 4 and three chains, T_i is 0.8, 1.6 and 3.2, so the
      // heights are 0.0625, 0.125 and 0.25.
      w0 = settings.w0 * (t_i / settings.temperature) / settings.temperature_ratio;
    }
    biases.emplace_back(ClusterFingerprint(kind, settings.n_points), settings.merge_radius, w0,
                        settings.gamma);
  }
  return biases;
}

}  // namespace tamsel::methods::cluster_hopping
