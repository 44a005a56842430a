// History-dependent biases and the interfaces they share. A fingerprint turns a state into a
// descriptor vector; a basin metric compares two descriptors; a bias has a collective variable
// (`cv`), a value there (`potential`) and grows by `deposit`. The basin bias is keyed on basin
// identity (a registry of fingerprints matched within a merge radius) instead of a coordinate;
// the well-tempered grid bias lives over a two-dimensional linear collective variable. Both are
// well-tempered metadynamics (Barducci, Bussi and Parrinello, PRL 2008): each deposit is scaled
// by exp(-V / (T (gamma - 1))), V the bias already there. Nothing here draws random numbers or
// keeps global state; every value is owned by its one caller.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"

namespace tamsel::bias {

// Turns a flat state into a new descriptor vector.
template <class F>
concept Fingerprint = requires(const F& f, std::span<const double> x) {
  { f.describe(x) } -> std::same_as<std::vector<double>>;
};

// A history-dependent bias: `cv` maps a state to the bias's own coordinate, `potential` reads the
// bias at such a coordinate and `deposit` raises it there at a temperature.
template <class B>
concept Bias = requires(B& b, const B& cb, std::span<const double> v, double temperature) {
  { cb.cv(v) } -> std::same_as<std::vector<double>>;
  { cb.potential(v) } -> std::same_as<double>;
  b.deposit(v, temperature);
};

// The sorted distances between all pairs of n points of a flat state (point i at 3i, 3i+1, 3i+2):
// invariant to permutation, translation and rotation of the points.
struct SortedPairs {
  std::uint64_t n_points = 0;

  // n(n-1)/2 distances, ascending (a NaN distance sorts last and never fails the sort). Panics
  // with an index-out-of-range text when x holds fewer than 3n values; values beyond 3n are
  // ignored.
  std::vector<double> describe(std::span<const double> x) const;
};

// The distance between two descriptors; the one interface of the models used through run-time
// dispatch.
class BasinMetric {
 public:
  virtual ~BasinMetric() = default;
  virtual double distance(std::span<const double> a, std::span<const double> b) const = 0;
  // A scalar with |key(a) - key(b)| <= distance(a, b): candidates whose keys differ by more than
  // a radius can be skipped without a distance.
  virtual std::optional<double> key(std::span<const double> a) const = 0;
  // distance(a, b) when that is <= bound; otherwise it may be +inf.
  virtual double distance_bounded(std::span<const double> a, std::span<const double> b,
                                  double bound) const = 0;
};

// L2 distance, +inf between vectors of different lengths; the key is the L2 norm.
class EuclideanMetric final : public BasinMetric {
 public:
  double distance(std::span<const double> a, std::span<const double> b) const override;
  std::optional<double> key(std::span<const double> a) const override;
  // Sums squared differences 32 coordinates at a time and gives +inf as soon as the running sum
  // exceeds bound^2 (strictly).
  double distance_bounded(std::span<const double> a, std::span<const double> b,
                          double bound) const override;
};

namespace detail {
// Grows capacity geometrically so that the push_back that follows cannot throw: a failed
// allocation leaves parallel lists in step.
template <class T>
void make_room(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.size() < 4 ? 4 : 2 * v.size());
}
}  // namespace detail

// A registry of basins. A state belongs to the most recently registered basin whose stored
// fingerprint lies within `merge_radius` of its own (not to the nearest one); basins are never
// removed or merged and a stored fingerprint never changes. Ids are registration positions.
template <Fingerprint F>
class BasinIndex {
 public:
  // Panics "merge_radius must be > 0" unless merge_radius > 0 (NaN fails).
  BasinIndex(F fingerprint, double merge_radius)
      : fingerprint_(std::move(fingerprint)),
        metric_(std::make_shared<const EuclideanMetric>()),
        merge_radius_(merge_radius) {
    orvek::ensure(merge_radius > 0.0, "merge_radius must be > 0");
  }

  // Registers a new basin with visit count 0; returns its id.
  std::size_t push(std::vector<double> fp) {
    const std::optional<double> key = metric_->key(fp);
    detail::make_room(fingerprints_);
    detail::make_room(keys_);
    detail::make_room(visits_);
    fingerprints_.push_back(std::move(fp));
    keys_.push_back(key);
    visits_.push_back(0);
    return fingerprints_.size() - 1;
  }

  // The newest basin within the merge radius of fp, or none. Fingerprints of another length never
  // match.
  std::optional<std::size_t> lookup(std::span<const double> fp) const {
    const std::optional<double> key = metric_->key(fp);
    for (std::size_t b = fingerprints_.size(); b-- > 0;) {
      const std::vector<double>& stored = fingerprints_[b];
      if (stored.size() != fp.size()) continue;
      if (key && keys_[b] && std::abs(*key - *keys_[b]) > merge_radius_) continue;
      if (metric_->distance_bounded(stored, fp, merge_radius_) <= merge_radius_) return b;
    }
    return std::nullopt;
  }

  // Fingerprints x, registers it when unseen and counts one visit to its basin; returns the id.
  std::size_t basin_of(std::span<const double> x) {
    std::vector<double> fp = fingerprint_.describe(x);
    const std::optional<std::size_t> found = lookup(fp);
    const std::size_t b = found ? *found : push(std::move(fp));
    add_visit(b);
    return b;
  }

  // Panics "merge_radius must be > 0" unless r > 0 (NaN fails); stored basins stay as they are.
  void set_merge_radius(double r) {
    orvek::ensure(r > 0.0, "merge_radius must be > 0");
    merge_radius_ = r;
  }

  // One more visit to basin b (saturating); panics with an index-out-of-range text for a bad id.
  void add_visit(std::size_t b) {
    orvek::ensure_index(b, visits_.size());
    visits_[b] = orvek::sat_add(visits_[b], 1);
  }

  double merge_radius() const { return merge_radius_; }
  std::size_t n_basins() const { return fingerprints_.size(); }
  // Checked: an index-out-of-range panic for an id that is not registered.
  std::uint64_t visits(std::size_t b) const {
    orvek::ensure_index(b, visits_.size());
    return visits_[b];
  }
  const std::vector<std::uint64_t>& all_visits() const { return visits_; }
  const std::vector<double>& fingerprint_of(std::size_t b) const {
    orvek::ensure_index(b, fingerprints_.size());
    return fingerprints_[b];
  }
  const F& fingerprinter() const { return fingerprint_; }
  const BasinMetric& metric() const { return *metric_; }

 private:
  F fingerprint_;
  std::vector<std::vector<double>> fingerprints_;  // one per basin, oldest first
  std::vector<std::optional<double>> keys_;        // the metric's key of each stored fingerprint
  std::vector<std::uint64_t> visits_;              // visit count of each basin
  std::shared_ptr<const BasinMetric> metric_;      // stateless; shared by copies of the index
  double merge_radius_;
};

// Well-tempered bias stored per basin of a BasinIndex. Its collective variable is the fingerprint
// itself: `potential` and `deposit` take fingerprints (results of `cv`), not states.
template <Fingerprint F>
class BasinBias {
 public:
  // Panics, in this order, "gamma must be > 1", "w0 must be > 0", "w0 must be finite",
  // "merge_radius must be > 0" (NaN fails each); nothing is built.
  BasinBias(F fingerprint, double merge_radius, double w0, double gamma)
      : index_(checked(std::move(fingerprint), merge_radius, w0, gamma)), w0_(w0), gamma_(gamma) {}

  // The fingerprint of state x (the fingerprinter's panics for a short state).
  std::vector<double> cv(std::span<const double> x) const { return index_.fingerprinter().describe(x); }

  // The accumulated bias of the basin that lookup finds for s; 0.0 when there is none.
  double potential(std::span<const double> s) const {
    const std::optional<std::size_t> b = index_.lookup(s);
    return b ? potentials_[*b] : 0.0;
  }

  // Raises the basin of s by the height w0 exp(-V / (T (gamma - 1))), or registers s as a new
  // basin with potential w0; either way one visit. Every potential stays finite: a sum that would
  // overflow (V and the height near the top of the doubles) saturates at the largest finite
  // double, and a height that is not finite (the temperature is not checked: a NaN one, or a
  // negative one, -0 included, whose exponential overflows) adds nothing. T = +0 adds nothing to
  // a basin whose potential is positive. A fingerprint that is not finite (a state at the edge of
  // the doubles, or NaN) adds nothing: it matches no basin, so each such deposit would register
  // another.
  void deposit(std::span<const double> s, double temperature) {
    if (!orvek::all_finite(s)) return;
    if (const std::optional<std::size_t> found = index_.lookup(s)) {
      const double v = potentials_[*found];
      const double h = w0_ * std::exp(-v / (temperature * (gamma_ - 1.0)));
      if (std::isfinite(h)) potentials_[*found] = orvek::min_num(v + h, kMaxPotential);
      index_.add_visit(*found);
      return;
    }
    detail::make_room(potentials_);
    const std::size_t b = index_.push(std::vector<double>(s.begin(), s.end()));
    potentials_.push_back(w0_);
    index_.add_visit(b);
  }

  std::size_t n_basins() const { return index_.n_basins(); }

  // max(0, every potential), NaN potentials ignored; 0.0 with no basins.
  double deepest() const {
    double d = 0.0;
    for (double v : potentials_) d = orvek::max_num(d, v);
    return d;
  }

  // Good-Turing missing mass: (basins visited exactly once) / (all visits); 1.0 with no basins or
  // no visits.
  double missing_mass() const {
    std::uint64_t singletons = 0, total = 0;
    for (std::uint64_t v : index_.all_visits()) {
      if (v == 1) ++singletons;
      total = orvek::sat_add(total, v);
    }
    if (total == 0) return 1.0;
    return static_cast<double>(singletons) / static_cast<double>(total);
  }

  // The potential of basin b; 0.0 for an id that has none.
  double potential_of(std::size_t b) const { return b < potentials_.size() ? potentials_[b] : 0.0; }
  const std::vector<double>& potentials() const { return potentials_; }

  const BasinIndex<F>& index() const { return index_; }
  double merge_radius() const { return index_.merge_radius(); }
  // Panics "merge_radius must be > 0" unless r > 0; takes effect at the next lookup.
  void set_merge_radius(double r) { index_.set_merge_radius(r); }

  double w0() const { return w0_; }
  // Panics "w0 must be > 0" unless w0 > 0, then "w0 must be finite"; takes effect at the next
  // deposit.
  void set_w0(double w0) {
    orvek::ensure(w0 > 0.0, "w0 must be > 0");
    orvek::ensure(std::isfinite(w0), "w0 must be finite");
    w0_ = w0;
  }
  double gamma() const { return gamma_; }

 private:
  static BasinIndex<F> checked(F fingerprint, double merge_radius, double w0, double gamma) {
    orvek::ensure(gamma > 1.0, "gamma must be > 1");
    orvek::ensure(w0 > 0.0, "w0 must be > 0");
    orvek::ensure(std::isfinite(w0), "w0 must be finite");
    return BasinIndex<F>(std::move(fingerprint), merge_radius);
  }

  static constexpr double kMaxPotential = std::numeric_limits<double>::max();

  BasinIndex<F> index_;
  std::vector<double> potentials_;  // one per basin once basins enter only through deposit
  double w0_;                       // hill height, > 0
  double gamma_;                    // well-tempering factor, > 1
};

// Derives the hill height of a basin bias from a target number of revisits: a running estimate q
// of the 0.1-quantile of the energy drops fed to it (a stochastic-approximation quantile tracker),
// divided by `revisits`, is the height with which that many deposits fill a basin of that depth.
class RevisitCalibrator {
 public:
  // Panics "revisits must be positive, got {revisits}" unless revisits > 0 (NaN fails); w0 is
  // not checked. Starts with count 0 and q = mean = w0 * revisits.
  RevisitCalibrator(double w0, double revisits);

  // Feeds one energy drop; only a finite drop > 0 counts, anything else changes nothing.
  void observe(double drop);

  // w0 before the 32nd counted drop; afterwards max(q / revisits, 1e-12).
  double height() const;
  // w0 * max(revisits, 1) with the configured w0: a basin whose potential reached it is saturated.
  double ceiling() const;

  double w0() const { return w0_; }
  double revisits() const { return revisits_; }
  std::uint64_t count() const { return count_; }
  double mean() const { return mean_; }
  double q() const { return q_; }

 private:
  static constexpr std::uint64_t kWarmup = 32;  // counted drops before the estimate is used

  double w0_;
  double revisits_;
  std::uint64_t count_ = 0;
  double mean_;
  double q_;
};

// Well-tempered metadynamics bias over the two-dimensional collective variable
// s = projectorᵀ (x - mu), stored at the nodes of a grid_n x grid_n grid over the rectangle
// [low0, high0] x [low1, high1], read by bilinear interpolation (the value at the nearest point of
// the rectangle outside it) and raised by untruncated Gaussian hills centred at s itself.
class WellTemperedBias {
 public:
  // Takes over projector (d, 2) and mu (d). Panics, in this order: "gamma must be > 1" unless
  // gamma > 1; "sigma must be > 0" unless sigma > 0; "grid_n must be >= 2"; "low < high required"
  // unless high[c] > low[c] on both axes (NaN fails 1, 2 and 4); an equality failure
  // "projector must be (dim, 2)" (column count, 2); an equality failure
  // "mu / projector dim mismatch" (row count, length of mu). w0 is stored unchecked.
  WellTemperedBias(orvek::Matrix projector, std::vector<double> mu, std::array<double, 2> low,
                   std::array<double, 2> high, std::size_t grid_n, double sigma, double w0,
                   double gamma);

  // projectorᵀ (x - mu). Panics with an index-out-of-range text when x is longer than mu and with
  // "cv needs a point of the bias dimension" when it is shorter.
  std::vector<double> cv(std::span<const double> x) const;

  // Bilinear interpolation at (s0, s1), clamped into the rectangle; NaN in, NaN out. Reads only
  // s[0] and s[1]; fewer than two entries panic with an index-out-of-range text.
  double potential(std::span<const double> s) const;

  // Adds the hill w0 exp(-V / ((gamma - 1) T)) exp(-|node - s|^2 / (2 sigma^2)) to every node,
  // V the potential at s before the deposit. A height that is not finite (a NaN s) adds nothing.
  // Panics "temperature must be > 0" unless T > 0 (NaN fails) and like `potential` for a short s;
  // a failed call changes nothing.
  void deposit(std::span<const double> s, double temperature);

  const orvek::Matrix& projector() const { return projector_; }
  const std::vector<double>& mu() const { return mu_; }
  const orvek::Matrix& grid() const { return grid_; }
  const std::array<double, 2>& low() const { return low_; }
  const std::array<double, 2>& high() const { return high_; }
  double sigma() const { return sigma_; }
  double w0() const { return w0_; }
  double gamma() const { return gamma_; }
  std::size_t grid_n() const { return grid_n_; }

 private:
  orvek::Matrix projector_;     // (d, 2): column c maps a displacement onto axis c
  std::vector<double> mu_;      // the point whose collective variable is (0, 0)
  orvek::Matrix grid_;          // (grid_n, grid_n): node (i, j) at (low0 + i d0, low1 + j d1)
  std::array<double, 2> low_;   // lower corner of the rectangle
  std::array<double, 2> high_;  // upper corner
  double sigma_;                // hill width in collective-variable units, > 0
  double w0_;                   // hill height where the bias is zero
  double gamma_;                // bias factor, > 1
  std::size_t grid_n_;          // nodes per axis, >= 2
};

}  // namespace tamsel::bias
