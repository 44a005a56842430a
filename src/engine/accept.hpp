// Acceptance rules of the SA variants: the probability of accepting a proposal whose value
// differs from the current one by delta at temperature T. A step accepts exactly when p > U for
// one fresh uniform U in [0, 1), so a NaN probability always rejects.
#pragma once

#include <concepts>

namespace tamsel::accept {

// A rule A offers  double A::probability(double delta, double temp) const.
template <class A>
concept Acceptance = requires(const A& a, double delta, double temp) {
  { a.probability(delta, temp) } -> std::same_as<double>;
};

// p = 1 for delta <= 0, else exp(-delta / T).
struct Metropolis {
  double probability(double delta, double temp) const;
};

// Generalized-SA acceptance (Tsallis and Stariolo, 1996) with index q_a: p = 1 for delta <= 0;
// otherwise, with a = q_a - 1, exp(-delta / T) when |a| < 2^-52, else b = (delta * a) / T + 1 and
// p = b^(1 / (1 - q_a)) for b > 0, 0 for b <= 0. q_a is not validated: q_a > 1 leaves every uphill
// move a power-law chance, q_a < 1 refuses moves with delta >= T / (1 - q_a).
struct TsallisAccept {
  double q_a = 1.0;

  // A NaN delta gives NaN (a rejection) for every q_a, including the infinite ones, whose
  // exponent 1 / (1 - q_a) is zero and would otherwise turn the NaN into 1.
  double probability(double delta, double temp) const;
};

}  // namespace tamsel::accept
