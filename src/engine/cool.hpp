// Cooling schedules: the temperature of each epoch index. Logarithmic cooling serves the Boltzmann
// preset and the HMC sampler, reciprocal cooling the Fast preset, and the Tsallis law (Tsallis and
// Stariolo, Physica A, 1996) the generalized-SA preset. Formulas are evaluated in a fixed
// operation order so that a run repeats bit for bit.
#pragma once

#include <concepts>
#include <cstdint>

namespace tamsel::cool {

// The run-time interface of a schedule. Samplers and drivers bind the concrete schedule at build
// time (the schedules below are final, so such calls are direct); the epoch driver of the HMC runs
// takes any schedule through this interface.
class Cooling {
 public:
  // The temperature of epoch index k; pure.
  virtual double temperature(std::uint64_t k) const = 0;
  // Whether the temperature never rises with k. Nothing in the system asks.
  virtual bool is_monotone() const = 0;

 protected:
  Cooling() = default;
  Cooling(const Cooling&) = default;
  Cooling& operator=(const Cooling&) = default;
  ~Cooling() = default;
};

// A schedule bound at build time: anything with the two operations of Cooling.
template <class C>
concept CoolingSchedule = requires(const C& c, std::uint64_t k) {
  { c.temperature(k) } -> std::same_as<double>;
  { c.is_monotone() } -> std::same_as<bool>;
};

// T(k) = (ln(k0) * t0) / ln(k + k0). Every caller passes k0 = 2, giving T(0) = t0 up to the last bit.
class LogCool final : public Cooling {
 public:
  // Panics "t_init must be positive" unless t0 > 0, then "k0 must be greater than 1" unless
  // k0 > 1 (below that the logarithm of index 0 is zero or negative).
  LogCool(double t0, double k0);
  double temperature(std::uint64_t k) const override;
  bool is_monotone() const override { return true; }
  double t0() const { return t0_; }
  double k0() const { return k0_; }

 private:
  double t0_;
  double k0_;
};

// T(k) = t0 / (k + 1).
class ReciprocalCool final : public Cooling {
 public:
  // Panics "t_init must be positive" unless t0 > 0.
  explicit ReciprocalCool(double t0);
  double temperature(std::uint64_t k) const override;
  bool is_monotone() const override { return true; }
  double t0() const { return t0_; }

 private:
  double t0_;
};

// T(0) = t0; for k >= 1, T(k) = ((2^a - 1) * t0) / ((k + 1)^a - 1) with a = q_v - 1, or its
// limit (t0 * ln 2) / ln(k + 1) when |a| < 2^-52.
class TsallisCool final : public Cooling {
 public:
  // Panics "t_init must be positive" unless t0 > 0; q_v is not checked here (the visiting kernel
  // of the same preset checks it).
  TsallisCool(double t0, double q_v);
  double temperature(std::uint64_t k) const override;
  // True for q_v > 1 (every preset); below that the law still falls for positive t0.
  bool is_monotone() const override { return true; }
  double t0() const { return t0_; }
  double q_v() const { return q_v_; }

 private:
  double t0_;
  double q_v_;
};

}  // namespace tamsel::cool
