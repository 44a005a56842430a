/*
 * Builds three presets, each adding switches to the one before it, and copies the chain-bias
 * fields out of a Config.
 */
#include "methods/cluster_hopping/config.hpp"

#include <cmath>

namespace tamsel::methods::cluster_hopping::config {

Config Config::for_cluster(std::uint64_t n) {
  Config c;
  c.n_points = n;
  // The radius grows with the cube root of n; n 8 gives 1.8.
  c.start_radius = 0.9 * std::cbrt(static_cast<double>(n));
  return c;
}

Config Config::recommended(std::uint64_t n) {
  Config c = for_cluster(n);
  // Replaces the Standard move set from for_cluster with the Burst set.
  c.moves = moves::MoveLibrary(moves::MoveLibrary::Kind::Burst);
  c.revisits = 20.0;
  c.allocate_moves = true;
  c.basin_calibration = true;
  c.activate_on_stall = true;
  c.symmetrise_on_stall = true;
  c.depth_reward = true;
  c.tabu_on_stall = true;
  c.same_basin_skip = true;
  return c;
}

Config Config::derived(std::uint64_t n) {
  Config c = recommended(n);
  c.budget_window = true;
  c.cost_screen = true;
  c.bayes_threshold = 7.0 / 15.0;
  return c;
}

ChainBiasSettings chain_bias_settings(const Config& config) {
  ChainBiasSettings s;
  s.n_points = config.n_points;
  s.w0 = config.w0;
  s.gamma = config.gamma;
  s.merge_radius = config.merge_radius;
  s.temperature = config.temperature;
  s.temperature_ratio = config.temperature_ratio;
  s.scale_chain_w0 = config.scale_chain_w0;
  // The enum's underlying value becomes the settings byte, which build_chain_biases maps back to a
  // kind.
  s.fingerprint = static_cast<std::uint8_t>(config.fingerprint);
  // Kept false, so the kind follows the byte alone.
  s.raw_chain_fingerprint = false;
  return s;
}

}  // namespace tamsel::methods::cluster_hopping::config
