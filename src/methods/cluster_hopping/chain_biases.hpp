// One basin bias per chain of the cluster search's temperature ladder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "models/bias.hpp"
#include "methods/cluster_hopping/fingerprint.hpp"

namespace tamsel::methods::cluster_hopping {

// The settings the chain biases are built from (fields of the search settings of the same names).
struct ChainBiasSettings {
  std::uint64_t n_points = 0;          // points per state
  double w0 = 0.25;                    // hill height (of the hottest chain when scaled); > 0
  double gamma = 5.0;                  // well-tempering factor; > 1
  double merge_radius = 0.7;           // fingerprint distance of one basin; > 0
  double temperature = 0.8;            // base temperature T of the coldest chain
  double temperature_ratio = 4.0;      // R: temperature of the hottest chain over T
  bool scale_chain_w0 = false;         // scale each chain's height by its temperature
  std::uint8_t fingerprint = 0;        // settings byte: 1 coordinates, 2 pair energies, else pairs
  bool raw_chain_fingerprint = false;  // kind 0 fingerprints the chain biases by raw coordinates
};

// n_chains empty biases, chain i = 0 ... n_chains - 1. With scale_chain_w0 and n_chains >= 2,
// chain i sits at T_i = T R^(i / (n_chains - 1)) and gets w0 (T_i / T) / R, so the hottest chain
// has w0 and chain 0 w0 / R; otherwise every chain has w0. Panics for the first chain that fails,
// with the checks of the basin bias in their order ("gamma must be > 1", "w0 must be > 0",
// "merge_radius must be > 0").
std::vector<bias::BasinBias<ClusterFingerprint>> build_chain_biases(const ChainBiasSettings& settings,
                                                                    std::size_t n_chains);

}  // namespace tamsel::methods::cluster_hopping
