/*
 * Holds the parked chains of a multi-chain hop search and passes the search from one chain to the
 * next. The constructor lays out a geometric temperature ladder with one basin bias per chain.
 * start quenches starting minima for chains 1 and up. turn, called once per hop, parks the running
 * chain, offers a biased exchange of minima with the next chain and resumes that chain.
 */
#include "methods/cluster_hopping/hop_chains.hpp"

#include <cmath>
#include <utility>

#include "base/numeric.hpp"
#include "methods/cluster_hopping/chain_biases.hpp"
#include "methods/cluster_hopping/start.hpp"

namespace tamsel::methods::cluster_hopping {
HopChains::HopChains(const config::Config& config) : config_(config) {
  // With m = 3, T = 0.8 and temperature_ratio 4, the ladder is 0.8, 1.6, 3.2; a single chain uses
  // the base temperature.
  const std::size_t m = config.n_chains > 1 ? static_cast<std::size_t>(config.n_chains) : 1;
  biases_ = build_chain_biases(config::chain_bias_settings(config), m);
  temperatures_.reserve(m);
  for (std::size_t c = 0; c < m; ++c) {
    const double exponent = m == 1 ? 0.0 : static_cast<double>(c) / static_cast<double>(m - 1);
    temperatures_.push_back(m == 1 ? config.temperature
                                   : config.temperature * std::pow(config.temperature_ratio, exponent));
  }
  slots_.resize(m);
}

void HopChains::start(HopIo& io, std::span<const double> x0) {
  // Chain 0 starts from the caller's state, so its slot is left empty.
  for (std::size_t c = 1; c < slots_.size(); ++c) {
    std::vector<double> y =
        random_cluster_in_radius(config_.n_points, io.rng, config_.start_radius, config_.start_min_dist);
    if (y.size() != x0.size()) y.assign(x0.begin(), x0.end());
    Quenched q = io.quench(io.ledger, y, config_.quench_iters);
    offer_best(config_, io.ledger, io.gradient, q.minimum, q.energy);
    slots_[c].energy = q.energy;
    slots_[c].state = orvek::all_finite(q.minimum) ? std::move(q.minimum) : std::move(y);
  }
}

bool HopChains::turn(RunningChain& chain, const ClusterFingerprint& fingerprint, orvek::Rng& rng) {
  const std::size_t m = slots_.size();
  if (m < 2) return false;
  turn_count_ += 1;
  // The counter resets only after an offer, so an offer comes on every swap_interval-th call.
  if (turn_count_ < config_.swap_interval) return false;

  slots_[running_] = ChainSlot{chain.energy, std::move(chain.state)};
  const std::size_t i = running_;
  // The last chain hands over to chain 0.
  const std::size_t j = (i + 1) % m;
  const std::vector<double> fi = fingerprint.describe(slots_[i].state);
  const std::vector<double> fj = fingerprint.describe(slots_[j].state);
  // H_k(y) = E(y) + V_k(y): each chain judges both minima by its own bias.
  const double ei = slots_[i].energy, ej = slots_[j].energy;
  const double ti = orvek::max_num(temperatures_[i], kTemperatureFloor);
  const double tj = orvek::max_num(temperatures_[j], kTemperatureFloor);
  // Log of the exchange ratio. With zero biases, ei = -10, ej = -12, ti = 1 and tj = 2, this gives
  // l = 2 - 1 = 1, so p = 1.
  const double l = ((ei + biases_[i].potential(fi)) - (ej + biases_[i].potential(fj))) / ti +
                   ((ej + biases_[j].potential(fj)) - (ei + biases_[j].potential(fi))) / tj;
  const double p = l >= 0.0 ? 1.0 : std::exp(l);
  const double u = orvek::uniform01(rng);
  if (p > u) {
    std::swap(slots_[i], slots_[j]);
    swaps_ += 1;
  }
  swap_attempts_ += 1;

  running_ = j;
  turn_count_ = 0;
  // After a swap, slot j holds chain i's former minimum, which then continues under chain j's
  // temperature and bias; without a swap, chain j resumes its own minimum.
  chain.energy = slots_[j].energy;
  chain.state = std::move(slots_[j].state);
  chain.fp = fingerprint.describe(chain.state);
  // The slot is emptied because the running minimum now lives in `chain`.
  slots_[j].state.clear();
  return true;
}

std::vector<ChainRow> HopChains::rows(const RunningChain& chain) const {
  std::vector<ChainRow> rows;
  rows.reserve(slots_.size());
  for (std::size_t c = 0; c < slots_.size(); ++c)
    rows.push_back({temperatures_[c], biases_[c].n_basins(), c == running_ ? chain.energy : slots_[c].energy});
  return rows;
}

}  // namespace tamsel::methods::cluster_hopping
