#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/memory.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
#include "base/rng.hpp"
#include "test_util.hpp"

using namespace orvek;

TEST(Check, EnsureCarriesExactText) {
  EXPECT_PANIC(ensure(false, "t_init must be positive"), "t_init must be positive");
  EXPECT_NO_THROW(ensure(true, "never"));
}

TEST(Check, EqualityAssertionReportsBothValues) {
  EXPECT_PANIC(ensure_eq(std::size_t{3}, std::size_t{2}, "low and high have different shapes"),
               "low and high have different shapes\n  left: 3\n right: 2");
  EXPECT_PANIC(ensure_index(5, 5), "index out of range: the len is 5 but the index is 5");
}

TEST(Numeric, NanIgnoringMaxMin) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(max_num(nan, 2.0), 2.0);
  EXPECT_EQ(min_num(1.0, nan), 1.0);
  EXPECT_EQ(clamp_checked(nan, -1.0, 1.0), -1.0);
  EXPECT_PANIC(clamp_checked(0.0, 2.0, 1.0), "clamp with crossed or NaN limits");
  EXPECT_PANIC(clamp_checked(0.0, nan, 1.0), "clamp with crossed or NaN limits");
}

TEST(Numeric, ScaleUnitLandsInsideTheRange) {
  // low + (high - low) rounds one ulp above high here; the point at fraction 1 is high itself.
  const double lo = -1.0452210818317111, hi = 2.3661700534065395, w = hi - lo;
  ASSERT_GT(lo + w, hi);
  EXPECT_EQ(scale_unit(1.0, lo, hi, w), hi);
  EXPECT_EQ(scale_unit(0.0, lo, hi, w), lo);
  EXPECT_EQ(scale_unit(0.5, lo, hi, w), w * 0.5 + lo);  // inside: the plain form
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(scale_unit(nan, lo, hi, w)));
  EXPECT_EQ(scale_unit(0.5, 2.0, 1.0, -1.0), 1.5);  // a crossed range is the caller's to refuse
}

TEST(Numeric, UnitLerpBlendsOnlyWhereTheWidthOverflows) {
  // Ordinary: the plain form, bits and all, with no clamp (low + w rounds past high here).
  const double lo = -1.0452210818317111, hi = 2.3661700534065395, w = hi - lo;
  EXPECT_EQ(unit_lerp(1.0, lo, hi, w), w + lo);
  EXPECT_GT(unit_lerp(1.0, lo, hi, w), hi);
  EXPECT_EQ(unit_lerp(0.3, lo, hi, w), w * 0.3 + lo);
  // Between finite bounds further apart than the doubles reach: a finite blend inside.
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(unit_lerp(0.0, -big, big, -big - big), -big);
  EXPECT_EQ(unit_lerp(0.5, -big, big, big + big), 0.0);
  EXPECT_EQ(unit_lerp(0.75, -big, big, big + big), -big * (1.0 - 0.75) + big * 0.75);
}

TEST(Numeric, MeanOfTermsStaysFiniteWhereTheSumOverflows) {
  const std::vector<double> small{0.3, 0.5, 1.0};
  EXPECT_EQ(mean_of_terms(0.3 + 0.5 + 1.0, small), (0.3 + 0.5 + 1.0) / 3.0);
  const double big = std::numeric_limits<double>::max();
  const std::vector<double> wide{big, 0.5 * big, 4.0};
  EXPECT_EQ(mean_of_terms(big + 0.5 * big, wide), big / 3.0 + (0.5 * big) / 3.0 + 4.0 / 3.0);
  EXPECT_EQ(mean_of_terms(big + big, std::vector<double>{big, big}), big);  // the cap
}

// x + a b where the product or the sum leaves the doubles: the sum formed at a power-of-two scale,
// bit for bit the plain sum on operands scaled down by 8 (then scaled back up), and the largest
// double of the sum's sign beyond the doubles. Where the plain sum is finite it is returned as is.
TEST(Numeric, SumOfProductIsFormedScaledBeyondTheDoubles) {
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(saturating_sum_of_product(0.25, 3.0, 0.1), 0.25 + 3.0 * 0.1);
  EXPECT_EQ(saturating_sum_of_product(-big, big, 1.5), (-big / 8.0 + (big / 8.0) * 1.5) * 8.0);
  EXPECT_EQ(saturating_sum_of_product(-0.5 * big, big, 1.25),
            (-0.5 * big / 8.0 + (big / 8.0) * 1.25) * 8.0);
  EXPECT_EQ(saturating_sum_of_product(0.75 * big, 0.5 * big, 1.0), big);   // beyond: saturated
  EXPECT_EQ(saturating_sum_of_product(-0.75 * big, big, -3.0), -big);
  const ScaledValue s = scaled_sum_of_product(big, big, 1e10);
  EXPECT_TRUE(std::isfinite(s.v));
  EXPECT_EQ(s.v, std::ldexp(big, -s.exp) + std::ldexp(big, -s.exp) * 1e10);
  // The mutation of differential evolution, with a difference beyond the doubles.
  EXPECT_EQ(add_scaled_difference(-0.9 * big, 0.5, big, -big), -0.9 * big + big);
  EXPECT_EQ(add_scaled_difference(0.9 * big, 0.5, big, -big), big);
  EXPECT_EQ(add_scaled_difference(1.0, 0.5, 3.0, 2.0), 1.0 + 0.5 * (3.0 - 2.0));
}

TEST(Numeric, SaturatingArithmetic) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(sat_add(kMax, 1), kMax);
  EXPECT_EQ(sat_sub(3, 5), 0u);
  EXPECT_EQ(sat_mul(kMax / 2, 3), kMax);
  EXPECT_EQ(sat_mul(0, kMax), 0u);
  EXPECT_EQ(to_u64_sat(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(to_u64_sat(-3.5), 0u);
  EXPECT_EQ(to_u64_sat(3.9), 3u);
  EXPECT_EQ(to_u64_sat(1e300), kMax);
  EXPECT_EQ(to_u64_sat(std::numeric_limits<double>::infinity()), kMax);
}

TEST(Numeric, TotalOrderSortIsStableWithNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v{nan, 1.0, -0.0, 0.0, -inf, 1.0, inf};
  EXPECT_EQ(argsort_total(v), (std::vector<std::size_t>{4, 2, 3, 1, 5, 6, 0}));
  EXPECT_TRUE(total_less(-nan, -inf));
}

TEST(Linalg, ProductsAndShapeChecks) {
  Matrix a(2, 3, std::vector<double>{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(matvec(a, std::vector<double>{1, 0, -1}), (std::vector<double>{-2, -2}));
  Matrix c = matmul(a, a.transposed());
  EXPECT_EQ(c.data(), (std::vector<double>{14, 32, 32, 77}));
  EXPECT_PANIC(matvec(a, std::vector<double>{1, 2}), "matrix-vector shape mismatch\n  left: 3\n right: 2");
  EXPECT_PANIC(matmul(a, a), "matrix-matrix shape mismatch\n  left: 3\n right: 2");
  EXPECT_PANIC(a.at(2, 0), "index out of range: the len is 2 but the index is 2");
  EXPECT_EQ(dot(std::vector<double>{3, 4}, std::vector<double>{3, 4}), 25.0);
  EXPECT_EQ(norm2(std::vector<double>{3, 4}), 5.0);
}

// The longer vector's surplus is ignored; an empty one gives 0 and a NaN entry NaN.
TEST(Linalg, DistanceOverTheCommonLength) {
  using V = std::vector<double>;
  EXPECT_EQ(distance_common(V{0.0, 0.0}, V{3.0, 4.0}), 5.0);
  EXPECT_EQ(distance_common(V{0.0, 0.0, 100.0}, V{3.0, 4.0}), 5.0);
  EXPECT_EQ(distance_common(V{3.0, 4.0}, V{0.0, 0.0, 100.0}), 5.0);
  EXPECT_EQ(squared_distance_common(V{1.0, 2.0, 7.0}, V{2.0, 4.0}), 5.0);
  EXPECT_EQ(distance_common(V{}, V{1.0}), 0.0);
  EXPECT_TRUE(std::isnan(distance_common(V{std::nan(""), 1.0}, V{0.0})));
}

// An oversized shape is an allocation failure, never a wrapped product and a short buffer.
TEST(Linalg, OversizedShapesFailAsAllocation) {
  const std::size_t big = std::size_t{1} << 62;
  EXPECT_THROW(Matrix(big, 8), std::bad_alloc);  // the product wraps to 0
  // No wrap, but beyond what a vector can hold (where the vector itself would throw length_error).
  EXPECT_THROW(Matrix(std::size_t{1} << 60, 1), std::bad_alloc);
  EXPECT_EQ(checked_elements(3, 4), 12u);
  EXPECT_EQ(checked_elements(big, 0), 0u);
  EXPECT_PANIC(Matrix(big, 4, std::vector<double>{}),
               "matrix shape\n  left: 0\n right: 18446744073709551615");
}

TEST(Pool, CoversEveryIndexOnceAndRethrowsLowestFailure) {
  std::vector<std::atomic<int>> hits(1000);
  parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_PANIC(parallel_for(100, [](std::size_t i) {
                 if (i == 17 || i == 60) panic("task " + std::to_string(i));
               }),
               "task 17");
  // The pool stays usable after a failing batch.
  std::atomic<int> sum{0};
  parallel_for(10, [&](std::size_t i) { sum += static_cast<int>(i); });
  EXPECT_EQ(sum.load(), 45);
}

TEST(Pool, SurvivesFork) {
  parallel_for(8, [](std::size_t) {});  // make sure the parent has a pool
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> n{0};
    parallel_for(64, [&](std::size_t) { n += 1; });
    _exit(n.load() == 64 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// The processors in this process's affinity mask, in order.
std::vector<int> usable_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// The bytes of `key` in /proc/self/status.
std::uint64_t status_bytes(const char* key) {
  return detail::proc_kib_field(detail::read_proc("/proc/self/status"), key).value_or(0);
}

// Starts the pool under the soft limit `resource` set `room` bytes above the use `key` reads, runs
// a batch on it, and exits 0 when the workers took at most a sixteenth of the room, every index
// ran once and `workers_expected` says yes to the number of workers.
template <class Expect>
[[noreturn]] void start_pool_under_limit(int resource, const char* key, std::uint64_t room,
                                         Expect workers_expected) {
  rlimit lim{};
  const std::uint64_t before = status_bytes(key);
  if (getrlimit(resource, &lim) != 0) _exit(2);
  lim.rlim_cur = before + room;
  if (setrlimit(resource, &lim) != 0) _exit(2);
  const std::size_t workers = pool_size() - 1;
  const std::uint64_t taken = status_bytes(key) - before;
  std::vector<std::atomic<int>> hits(1000);
  parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  const bool once = std::all_of(hits.begin(), hits.end(), [](auto& h) { return h.load() == 1; });
  _exit(once && taken <= room / 16 && workers_expected(workers) ? 0 : 1);
}

}  // namespace

// Under an address-space or a data limit the pool's workers take at most a sixteenth of the room
// left as it starts, and as many start as that share holds: 2 MiB above the use leave the caller
// alone, 16 MiB some workers besides (on more than one core). Each case is a fresh process (a
// forked one would reuse the stacks of its parent's pool).
TEST(Pool, UnderALimitItsWorkersTakeASmallShareOfTheRoom) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own mappings leave no room to measure in";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool cores = usable_cpus().size() > 1;
  for (const auto& [resource, key] :
       {std::pair{RLIMIT_AS, "VmSize"}, std::pair{RLIMIT_DATA, "VmData"}}) {
    EXPECT_EXIT(start_pool_under_limit(resource, key, std::uint64_t{2} << 20,
                                       [](std::size_t w) { return w == 0; }),
                testing::ExitedWithCode(0), "")
        << key;
    EXPECT_EXIT(start_pool_under_limit(resource, key, std::uint64_t{16} << 20,
                                       [&](std::size_t w) { return w > 0 || !cores; }),
                testing::ExitedWithCode(0), "")
        << key;
  }
}

namespace {

// Narrows the affinity mask to the first `n` usable processors, starts the pool and exits 0 when
// it runs on one thread per processor (n - 1 workers besides the caller).
[[noreturn]] void start_pool_on_cpus(std::size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const std::vector<int> cpus = usable_cpus();
  for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(2);
  _exit(pool_size() == n ? 0 : 1);
}

}  // namespace

// A process confined to some processors (taskset, a container's CPU set) starts one worker per
// processor it may use besides the caller, not one per processor of the machine.
TEST(Pool, StartsOneThreadPerProcessorOfItsAffinityMask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t n : {1, 2}) {
    if (usable_cpus().size() < n) GTEST_SKIP() << "fewer than " << n << " processors";
    EXPECT_EXIT(start_pool_on_cpus(n), testing::ExitedWithCode(0), "") << n;
  }
}

TEST(Linalg, OverflowingShapeIsAnAllocationFailure) {
  EXPECT_THROW(Matrix(std::size_t{1} << 40, std::size_t{1} << 40), std::bad_alloc);
  EXPECT_EQ(Matrix(0, std::size_t{1} << 62).rows(), 0u);
}

// The inline answers for ordered operands and the library for ties and NaNs: bit for bit the
// library's fmax and fmin on every pair of a table of awkward values.
TEST(Numeric, MaxMinAreTheLibrarysBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<double> v{0.0, -0.0, 1.0, -1.0, 1.5, tiny, -tiny, inf, -inf, nan, -nan, 1e300};
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  for (double a : v)
    for (double b : v) {
      EXPECT_EQ(bits(max_num(a, b)), bits(std::fmax(a, b))) << a << " " << b;
      EXPECT_EQ(bits(min_num(a, b)), bits(std::fmin(a, b))) << a << " " << b;
    }
}

// The fast remainder is the library's, bit for bit: special operands, exact multiples and their
// neighbours (the quotient rounds up to the next integer just below one), signed zeros,
// subnormals, quotients at and past 2^52, and random operands over many binades.
TEST(Numeric, FmodPositiveIsTheLibrarysBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max();
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  std::size_t checked = 0;
  auto check = [&](double x, double y) {
    const double a = fmod_positive(x, y), b = std::fmod(x, y);
    if (std::isnan(a) && std::isnan(b)) return;
    ASSERT_EQ(bits(a), bits(b)) << std::hexfloat << x << " " << y;
    ++checked;
  };
  const std::vector<double> special{0.0, -0.0, tiny, -tiny, 1.0, -1.0, 3.0, -6.0, 0.1, 1e300,
                                    -1e300, big, -big, inf, -inf, nan, 0x1p52, 0x1p53 + 2.0};
  for (double x : special)
    for (double y : {tiny, 1e-310, 0.1, 1.0, 3.0, 1.0000000000000002, 7.5, 1e300, big, inf, nan,
                     0.0, -2.0})
      check(x, y);
  orvek::Rng rng(41);
  for (int t = 0; t < 200000; ++t) {
    const double y = std::ldexp(1.0 + orvek::uniform01(rng), static_cast<int>(orvek::uniform_below(rng, 80)) - 40);
    const double k = std::floor(std::ldexp(orvek::uniform01(rng), static_cast<int>(orvek::uniform_below(rng, 56))));
    const double base = k * y;
    const double sign = t % 2 == 0 ? 1.0 : -1.0;
    check(sign * base, y);
    check(sign * std::nextafter(base, 0.0), y);
    check(sign * std::nextafter(base, inf), y);
    check(sign * (base + y * orvek::uniform01(rng)), y);
    check(sign * std::ldexp(orvek::uniform01(rng), static_cast<int>(orvek::uniform_below(rng, 200)) - 100), y);
  }
  for (int t = 0; t < 2000; ++t) {
    const double y = std::ldexp(1.0 + orvek::uniform01(rng), -1074 + static_cast<int>(orvek::uniform_below(rng, 60)));
    check(std::ldexp(orvek::uniform01(rng), -1074 + static_cast<int>(orvek::uniform_below(rng, 120))), y);
  }
  EXPECT_GT(checked, 900000u);
}

namespace {

// Entry (i, j) as one dot product: 0 + a(i,0) b(0,j) + a(i,1) b(1,j) + ... in k order.
Matrix reference_product(const Matrix& a, const Matrix& b) {
  Matrix c(a.rows(), b.cols());
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < b.cols(); ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < a.cols(); ++k) s += a(i, k) * b(k, j);
      c(i, j) = s;
    }
  return c;
}

// Bit for bit, except that any NaN matches any NaN: which of two NaN operands an addition passes
// on is the compiler's choice of operand order, in the plain loop as much as in a vector one.
bool same_bits(const Matrix& x, const Matrix& y) {
  if (x.rows() != y.rows() || x.cols() != y.cols()) return false;
  for (std::size_t i = 0; i < x.data().size(); ++i) {
    const double u = x.data()[i], v = y.data()[i];
    if (std::isnan(u) && std::isnan(v)) continue;
    if (std::bit_cast<std::uint64_t>(u) != std::bit_cast<std::uint64_t>(v)) return false;
  }
  return true;
}

}  // namespace

// Every compiled version of the products gives the per-entry dot products bit for bit: shapes
// around the vector widths, signed zeros, infinities and NaNs included (a NaN as a NaN). The
// lower-triangular product ignores what lies above the diagonal and equals the full product of
// the triangle when B is finite, negative-zero products included.
TEST(Linalg, ProductsAreTheDotProductsInEveryVersion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  int versions = 0;
  for (cpu::Isa isa : {cpu::Isa::kBaseline, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (!cpu::supports(isa)) {
      EXPECT_PANIC(detail::matmul_with(isa, Matrix(1, 1), Matrix(1, 1), false),
                   "instruction set not supported on this machine");
      continue;
    }
    ++versions;
    for (std::size_t n : {1u, 3u, 13u})
      for (std::size_t p : {1u, 7u, 8u, 17u, 200u}) {
        Matrix a(n, n), b(n, p), b_finite(n, p);
        std::uint64_t state = 12345 + n * 1000 + p;
        auto next = [&] {
          state = state * 6364136223846793005ULL + 1442695040888963407ULL;
          return static_cast<double>(static_cast<std::int64_t>(state >> 11)) * 0x1.0p-50;
        };
        for (double& x : a.data()) x = next();
        for (double& x : b.data()) x = next();
        b_finite = b;
        a(0, 0) = -0.0;  // products of -0 start a sum
        b.data()[0] = inf;
        if (b.data().size() > 2) b.data()[2] = nan;
        b_finite.data().back() = -0.0;
        EXPECT_TRUE(same_bits(detail::matmul_with(isa, a, b, false), reference_product(a, b)))
            << int(isa) << " " << n << "x" << p;
        // The triangle with zeros above the diagonal, and again with junk there.
        Matrix tri = a, junk = a;
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t k = i + 1; k < n; ++k) {
            tri(i, k) = (i + k) % 2 ? 0.0 : -0.0;
            junk(i, k) = nan;
          }
        const Matrix full = reference_product(tri, b_finite);
        EXPECT_TRUE(same_bits(detail::matmul_with(isa, tri, b_finite, true), full)) << int(isa);
        EXPECT_TRUE(same_bits(detail::matmul_with(isa, junk, b_finite, true), full)) << int(isa);
      }
  }
  EXPECT_GE(versions, 1);
  const Matrix a(2, 2, std::vector<double>{1, 2, 3, 4});
  EXPECT_EQ(matmul_lower(a, a).data(), (std::vector<double>{1, 2, 15, 22}));
  EXPECT_PANIC(matmul_lower(a, Matrix(3, 1)), "matrix-matrix shape mismatch\n  left: 2\n right: 3");
}
