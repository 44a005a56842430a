// Delayed-acceptance surrogate: an evaluation screen over ten structural features of an unquenched
// cluster that learns how far a quench lowers the energy, so that a candidate's quenched energy can
// be predicted before it is quenched (delayed acceptance after Christen and Fox, J. Comput. Graph.
// Stat., 2005). Clusters are flat vectors of 3n f64, point i at 3i, 3i+1, 3i+2.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "models/screen.hpp"

namespace tamsel::delayed {

inline constexpr std::size_t kFeatureCount = 10;
inline constexpr std::size_t kDefaultMinObs = 64;

using Features = std::array<double, kFeatureCount>;

// [1, energy, mean coordination, smallest/max(mean, 1e-12), mean, g, g², 0, 0, 0], with mean and
// smallest the mean and smallest nearest-neighbour distance and the coordination the number of
// ordered pairs of distinct points closer than 1.2·mean, divided by n. n <= 1 gives
// [1, energy, 0, 0, 0, g, g², 0, 0, 0] without reading the points. Panics with the
// index-out-of-range text when n >= 2 and the points hold fewer than 3n coordinates; further
// coordinates are ignored.
Features features_with_gradient(std::span<const double> points, std::size_t n, double energy,
                                double g);

struct Surrogate {
  screen::Screen screen;               // over kFeatureCount features; floor 0, threshold 0.5
  std::size_t min_obs = kDefaultMinObs;  // observations before predict_full() answers

  explicit Surrogate(std::size_t min_obs = kDefaultMinObs);

  // Learns y = quenched − energy at the features of the unquenched cluster, when energy and y are
  // finite (the screen drops rows with other non-finite features).
  void observe_full(std::span<const double> points, std::size_t n, double energy, double g,
                    double quenched);

  // (true, energy + predicted drop) once min_obs observations are learnt and the prediction's
  // standard deviation is finite and at most max_sd; (false, energy) otherwise, including when a
  // feature is not finite.
  std::pair<bool, double> predict_full(std::span<const double> points, std::size_t n, double energy,
                                       double g, double max_sd) const;
};

}  // namespace tamsel::delayed
