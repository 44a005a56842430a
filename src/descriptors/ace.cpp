#include "descriptors/ace.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "base/check.hpp"
#include "base/numeric.hpp"

namespace tamsel::ace {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr std::size_t kFactorials = 3 * kMaxDegree + 2;

// 0! .. (3 kMaxDegree + 1)! as f64; exact through 22!, correctly rounded products beyond.
constexpr std::array<double, kFactorials> make_factorials() {
  std::array<double, kFactorials> f{};
  f[0] = 1.0;
  for (std::size_t i = 1; i < kFactorials; ++i) f[i] = f[i - 1] * static_cast<double>(i);
  return f;
}
constexpr std::array<double, kFactorials> kFact = make_factorials();

double fact(int k) { return kFact[static_cast<std::size_t>(k)]; }

void check_degree(std::size_t l_max) {
  if (l_max > kMaxDegree) orvek::panic(unsupported_l_max_text(l_max));
}

std::size_t block_size(std::size_t l_max) {
  return orvek::checked_elements(orvek::sat_add(l_max, 1), orvek::sat_add(l_max, 1));
}

struct Complex {
  double re = 0.0;
  double im = 0.0;
};

// One term of an invariant's double sum: orders m1, m2 (and M = m1 + m2) with their coupling.
struct Term {
  int m1 = 0;
  int m2 = 0;
  double cg = 0.0;
};

// The triples of one l_max with their coupling terms, m1 outer and m2 inner, every pair with
// |m1 + m2| <= l3 kept (a zero coupling included, so non-finite coefficients still propagate).
struct Couplings {
  std::vector<std::array<std::size_t, 3>> list;
  std::vector<std::vector<Term>> terms;

  explicit Couplings(std::size_t l_max) : list(triples(l_max)), terms(list.size()) {
    for (std::size_t t = 0; t < list.size(); ++t) {
      const int l1 = static_cast<int>(list[t][0]), l2 = static_cast<int>(list[t][1]),
                l3 = static_cast<int>(list[t][2]);
      for (int m1 = -l1; m1 <= l1; ++m1)
        for (int m2 = -l2; m2 <= l2; ++m2)
          if (std::abs(m1 + m2) <= l3) terms[t].push_back({m1, m2, clebsch_gordan(l1, m1, l2, m2, l3)});
    }
  }
};

// The complex coefficients of one block, degree l at offset l^2, order m at l^2 + l + m:
// a(l, 0) = c(l, 0), a(l, j) = (-1)^j (c(l, j) + i c(l, -j)) / sqrt 2, a(l, -j) = (c(l, j) -
// i c(l, -j)) / sqrt 2.
void to_complex(const double* c, std::size_t l_max, std::vector<Complex>& a) {
  for (std::size_t l = 0; l <= l_max; ++l) {
    const std::size_t centre = l * l + l;
    a[centre] = {c[centre], 0.0};
    for (std::size_t j = 1; j <= l; ++j) {
      const double cp = c[centre + j], cm = c[centre - j];
      const double sign = (j % 2 == 0) ? 1.0 : -1.0;
      a[centre + j] = {sign * (cp / kSqrt2), sign * (cm / kSqrt2)};
      a[centre - j] = {cp / kSqrt2, -(cm / kSqrt2)};
    }
  }
}

double invariant(const std::vector<Complex>& a, const std::array<std::size_t, 3>& l,
                 const std::vector<Term>& terms) {
  const auto at = [&](std::size_t deg, int m) {
    return a[static_cast<std::size_t>(static_cast<long>(deg * deg + deg) + m)];
  };
  double sum = 0.0;
  for (const Term& t : terms) {
    const Complex a1 = at(l[0], t.m1), a2 = at(l[1], t.m2), a3 = at(l[2], t.m1 + t.m2);
    const double pr = a1.re * a2.re - a1.im * a2.im;
    const double pi = a1.re * a2.im + a1.im * a2.re;
    sum += t.cg * (pr * a3.re + pi * a3.im);
  }
  return sum;
}

bool involves(const std::array<std::size_t, 3>& triple, std::size_t l) {
  return triple[0] == l || triple[1] == l || triple[2] == l;
}

std::size_t degree_of(std::size_t k) {
  std::size_t l = 0;
  while ((l + 1) * (l + 1) <= k) ++l;
  return l;
}

}  // namespace

std::string unsupported_l_max_text(std::size_t l_max) {
  return "three-body invariants support l_max up to " + std::to_string(kMaxDegree) + ", got " +
         std::to_string(l_max);
}

std::vector<std::array<std::size_t, 3>> triples(std::size_t l_max) {
  std::vector<std::array<std::size_t, 3>> out;
  for (std::size_t l1 = 0; l1 <= l_max; ++l1)
    for (std::size_t l2 = l1; l2 <= l_max; ++l2)
      for (std::size_t l3 = l2; l3 <= l_max && l3 <= l1 + l2; ++l3)
        if ((l1 + l2 + l3) % 2 == 0) out.push_back({l1, l2, l3});
  return out;
}

std::size_t dim(std::size_t b, std::size_t l_max) {
  if (b == 0) return 0;
  return orvek::checked_elements(b, triples(l_max).size());
}

double clebsch_gordan(int l1, int m1, int l2, int m2, int l3) {
  const int big = std::max(l1, std::max(l2, l3));
  if (big > static_cast<int>(kMaxDegree)) check_degree(static_cast<std::size_t>(big));
  const int mm = m1 + m2;
  if (std::abs(m1) > l1 || std::abs(m2) > l2 || std::abs(mm) > l3) return 0.0;
  if (l3 > l1 + l2 || l3 < std::abs(l1 - l2)) return 0.0;
  if (m1 == 0 && m2 == 0 && (l1 + l2 + l3) % 2 == 1) return 0.0;

  // Wigner 3j (l1 l2 l3; m1 m2 -M) by Racah's formula.
  const double sign = ((l1 - l2 + mm) % 2 == 0) ? 1.0 : -1.0;
  const double triangle = fact(l1 + l2 - l3) * fact(l1 - l2 + l3) * fact(-l1 + l2 + l3) / fact(l1 + l2 + l3 + 1);
  const double pre = triangle * fact(l1 + m1) * fact(l1 - m1) * fact(l2 + m2) * fact(l2 - m2) *
                     fact(l3 + mm) * fact(l3 - mm);
  const int k_lo = std::max(0, std::max(l2 - l3 - m1, l1 - l3 + m2));
  const int k_hi = std::min(l1 + l2 - l3, std::min(l1 - m1, l2 + m2));
  double sum = 0.0;
  for (int k = k_lo; k <= k_hi; ++k) {
    const double den = fact(k) * fact(l3 - l2 + k + m1) * fact(l3 - l1 + k - m2) * fact(l1 + l2 - l3 - k) *
                       fact(l1 - k - m1) * fact(l2 - k + m2);
    if (den == 0.0) continue;
    sum += ((k % 2 == 0) ? 1.0 : -1.0) / den;
  }
  const double three_j = sign * std::sqrt(pre) * sum;
  return sign * std::sqrt(2.0 * l3 + 1.0) * three_j;
}

std::vector<double> from_c(std::span<const double> c, std::size_t b, std::size_t l_max) {
  if (b == 0) return {};
  check_degree(l_max);
  const std::size_t block = block_size(l_max);
  orvek::ensure_index(orvek::checked_elements(b, block) - 1, c.size());
  const Couplings cp(l_max);
  const std::size_t n_t = cp.list.size();
  std::vector<double> out(b * n_t, 0.0);
  std::vector<Complex> a(block);
  for (std::size_t q = 0; q < b; ++q) {
    to_complex(c.data() + q * block, l_max, a);
    for (std::size_t t = 0; t < n_t; ++t) out[q * n_t + t] = invariant(a, cp.list[t], cp.terms[t]);
  }
  return out;
}

orvek::Matrix d_from_c(std::span<const double> c, std::size_t b, std::size_t l_max) {
  if (b == 0) return {};
  check_degree(l_max);
  const std::size_t block = block_size(l_max);
  const std::size_t len = orvek::checked_elements(b, block);
  std::vector<double> work(len, 0.0);
  for (std::size_t i = 0; i < len && i < c.size(); ++i) work[i] = c[i];

  const Couplings cp(l_max);
  const std::size_t n_t = cp.list.size();
  const std::vector<double> base = from_c(work, b, l_max);
  orvek::Matrix out(b * n_t, len);
  std::vector<Complex> a(block);
  std::vector<double> plus(n_t), minus(n_t);
  // Moving coefficient i changes only the invariants of its own block whose triple holds its
  // degree; every other entry of the two evaluations equals the unperturbed one, so its
  // difference quotient is taken from that value directly.
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t q = i / block, l = degree_of(i % block);
    const double start = work[i];
    double* blk = work.data() + q * block;
    work[i] = start + 1e-7;
    to_complex(blk, l_max, a);
    for (std::size_t t = 0; t < n_t; ++t)
      if (involves(cp.list[t], l)) plus[t] = invariant(a, cp.list[t], cp.terms[t]);
    work[i] = start - 1e-7;
    to_complex(blk, l_max, a);
    for (std::size_t t = 0; t < n_t; ++t)
      if (involves(cp.list[t], l)) minus[t] = invariant(a, cp.list[t], cp.terms[t]);
    work[i] = start;
    for (std::size_t r = 0; r < b * n_t; ++r) {
      const std::size_t t = r % n_t;
      out(r, i) = (r / n_t == q && involves(cp.list[t], l)) ? (plus[t] - minus[t]) / 2e-7
                                                            : (base[r] - base[r]) / 2e-7;
    }
  }
  return out;
}

}  // namespace tamsel::ace
