/*
 * Builds Halton point sets scaled into a box, with coordinate k of a row taken from the radical
 * inverse of its index in the k-th prime base. Prime bases come from a fixed table of the first 32
 * primes, and beyond that from a mutex-guarded, process-wide cache grown by trial division. Each
 * builder reads bases and widths on the calling thread, then has fill_rows write each row
 * independently. The boundary-anchored builders take a Halton block and overwrite the design's
 * leading rows with corners, low, high or midpoint.
 */
#include "pointset.hpp"

#include <array>
#include <cmath>
#include <mutex>

#include "base/check.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"

namespace orvek::pointset {
namespace {

// Indices below 32 are answered from here without locking; the cache also starts as a copy of this
// table.
constexpr std::array<std::uint64_t, 32> kPrimes{2,  3,  5,  7,  11, 13, 17, 19, 23, 29, 31,
                                                37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79,
                                                83, 89, 97, 101, 103, 107, 109, 113, 127, 131};

// The process-wide cache of primes beyond the table. Never shrinks; lives until the process ends.
struct PrimeCache {
  std::mutex mutex;
  bool poisoned = false;
  std::vector<std::uint64_t> primes{kPrimes.begin(), kPrimes.end()};
};

PrimeCache& cache() {
  static PrimeCache* c = new PrimeCache();  // never destroyed: worker threads may still read it
  return *c;
}

// Grows the table by testing odd candidates after the last prime until primes[k] exists. From the
// table's last entry 131, asking for k = 32 rejects 133 (7 x 19) and 135 (3 x 45), then appends
// 137. Stepping by 2 relies on the last entry being odd.
void extend(std::vector<std::uint64_t>& primes, std::uint64_t k) {
  ensure(!primes.empty(), "non-empty prime table");
  std::uint64_t c = primes.back();
  while (primes.size() <= k) {
    c += 2;
    bool prime = true;
    for (std::uint64_t p : primes) {
      // Integer division makes this p*p > c without the product overflowing. For c = 137, p = 13
      // gives 137 / 13 = 10, so the search stops after 11.
      if (p > c / p) break;
      if (c % p == 0) {
        prime = false;
        break;
      }
    }
    if (prime) primes.push_back(c);
  }
}

std::vector<double> widths(const Bounds& b) {
  std::vector<double> w(b.dims);
  for (std::size_t k = 0; k < b.dims; ++k) {
    w[k] = b.high[k] - b.low[k];
    if (!(w[k] >= 0.0)) panic("bounds require high >= low on every axis");
  }
  return w;
}

// Fills the rows of an n x dims matrix, in parallel from 64 rows up. Every row is independent.
template <class RowFn>
Matrix fill_rows(std::size_t n, std::size_t dims, RowFn row_fn) {
  Matrix m(n, dims);
  // The task captures m by reference, and each call writes only row i, so parallel tasks touch
  // disjoint rows.
  auto task = [&](std::size_t i) { row_fn(i, m.row(i)); };
  if (n >= 64) {
    parallel_for(n, task);
  } else {
    for (std::size_t i = 0; i < n; ++i) task(i);
  }
  return m;
}

// The bases of the first `dims` axes, read on the calling thread: the workers filling rows then
// neither lock the cache nor allocate (a worker that allocates takes an arena; see pool.hpp).
std::vector<std::uint64_t> bases(std::size_t dims) {
  std::vector<std::uint64_t> b(dims);
  for (std::size_t k = 0; k < dims; ++k) b[k] = nth_prime(k);
  return b;
}

}  // namespace

double radical_inverse(std::uint64_t i, std::uint64_t b) {
  ensure(b >= 2, "radical inverse base must be at least 2");
  if (i == 0) return 0.0;
  const double inv = 1.0 / static_cast<double>(b);
  double f = inv;
  double sum = 0.0;
  while (i > 0) {
    const std::uint64_t d = i % b;
    sum = sum + static_cast<double>(d) * f;
    i = i / b;
    f = f * inv;
  }
  return sum;
}

std::uint64_t nth_prime(std::uint64_t k) {
  if (k < kPrimes.size()) return kPrimes[k];
  PrimeCache& c = cache();
  // The size check runs under the lock, so concurrent callers for the same k extend the table
  // once.
  std::lock_guard lock(c.mutex);
  if (c.poisoned) panic("prime cache poisoned");
  if (c.primes.size() <= k) {
    try {
      extend(c.primes, k);
    } catch (...) {
      c.poisoned = true;
      throw;
    }
  }
  return c.primes[k];
}

std::vector<double> halton_unit(std::uint64_t index, std::size_t dims) {
  std::vector<double> u(dims);
  for (std::size_t k = 0; k < dims; ++k) u[k] = radical_inverse(index, nth_prime(k));
  return u;
}

Matrix halton_points(const Bounds& bounds, std::size_t n, std::uint64_t skip) {
  const std::size_t dims = bounds.dims;
  const std::vector<std::uint64_t> b = bases(dims);
  const std::vector<double> w = widths(bounds);
  ensure(bounds.low.size() == dims, "bounds.low contiguous");
  const std::vector<double> low = bounds.low;
  const std::vector<double> high = bounds.high;
  Matrix m = fill_rows(n, dims, [&](std::size_t i, std::span<double> row) {
    for (std::size_t k = 0; k < dims; ++k)
      row[k] = scale_unit(radical_inverse(skip + i, b[k]), low[k], high[k], w[k]);
  });
  ensure(m.rows() == n && m.cols() == dims, "halton shape");
  return m;
}

Matrix shifted_halton_points(const Bounds& bounds, std::size_t n, std::uint64_t skip,
                             const std::vector<double>& shift) {
  const std::size_t dims = bounds.dims;
  ensure_eq(shift.size(), dims, "shift dimension must match bounds dimension");
  const std::vector<std::uint64_t> b = bases(dims);
  const std::vector<double> w = widths(bounds);
  ensure(bounds.low.size() == dims, "bounds.low contiguous");
  const std::vector<double> low = bounds.low;
  const std::vector<double> high = bounds.high;
  const std::vector<double> s = shift;
  Matrix m = fill_rows(n, dims, [&](std::size_t i, std::span<double> row) {
    for (std::size_t k = 0; k < dims; ++k) {
      // The sum lies in [0, 2) for a shift in [0, 1), and subtracting trunc wraps it. For example,
      // 0.7 + 0.5 = 1.2 gives 0.2.
      const double v = s[k] + radical_inverse(skip + i, b[k]);
      row[k] = scale_unit(v - std::trunc(v), low[k], high[k], w[k]);
    }
  });
  ensure(m.rows() == n && m.cols() == dims, "shifted halton shape");
  return m;
}

Matrix low_discrepancy_points(const Bounds& bounds, std::size_t n, std::uint64_t skip) {
  return halton_points(bounds, n, skip);
}

Matrix shifted_low_discrepancy_points(const Bounds& bounds, std::size_t n, std::uint64_t skip,
                                      std::uint64_t seed) {
  Rng rng(seed);
  std::vector<double> shift(bounds.dims);
  for (double& s : shift) s = uniform01(rng);
  return shifted_halton_points(bounds, n, skip, shift);
}

Matrix boundary_anchored_low_discrepancy_points(const Bounds& bounds, std::size_t n, std::uint64_t skip) {
  return boundary_anchored_low_discrepancy_rows(bounds, n, skip, 0, n);
}

Matrix boundary_anchored_low_discrepancy_rows(const Bounds& bounds, std::size_t n,
                                              std::uint64_t skip, std::size_t first,
                                              std::size_t count) {
  // begin is clamped to n. The end test compares count with n - begin, so begin + count is never
  // formed when it could overflow. With n = 10, first = 8 and count = 5, the block is rows 8 and
  // 9.
  const std::size_t begin = first < n ? first : n;
  const std::size_t end = count < n - begin ? begin + count : n;
  // Row i of the design is the Halton point of skip + i (wrapping), so the block starts at
  // skip + begin.
  Matrix p = halton_points(bounds, end - begin, skip + begin);
  const std::size_t dims = bounds.dims;
  if (begin == end || dims == 0) return p;
  // Takes a design row number, writes it at its position inside the block, and ignores rows
  // outside the block. Each block therefore matches the same rows of the full design.
  auto set_row = [&](std::size_t r, auto coordinate) {
    if (r < begin || r >= end) return;
    for (std::size_t k = 0; k < dims; ++k) p(r - begin, k) = coordinate(k);
  };
  auto mid = [&](std::size_t k) { return midpoint(bounds.low[k], bounds.high[k]); };
  // dims < 64 keeps the shift defined. With dims = 2 and n = 5, rows 0 to 3 are corners, where bit
  // k of j picks high on axis k (row 1 is high0, low1), and row 4 is the midpoint.
  if (dims < 64 && n >= (std::size_t{1} << dims)) {
    const std::size_t corners = std::size_t{1} << dims;
    for (std::size_t j = begin; j < corners && j < end; ++j)
      set_row(j, [&](std::size_t k) { return ((j >> k) & 1) ? bounds.high[k] : bounds.low[k]; });
    if (n > corners) set_row(corners, mid);
  } else {
    // With dims = 3 and n = 5 (fewer than 8 corners), rows 0 to 2 become low, high and midpoint,
    // while rows 3 and 4 stay Halton points.
    set_row(0, [&](std::size_t k) { return bounds.low[k]; });
    if (n >= 2) set_row(1, [&](std::size_t k) { return bounds.high[k]; });
    if (n >= 3) set_row(2, mid);
  }
  return p;
}

}  // namespace orvek::pointset
