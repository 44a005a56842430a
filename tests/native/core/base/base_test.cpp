#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/check.hpp"
#include "base/linalg.hpp"
#include "base/numeric.hpp"
#include "base/pool.hpp"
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

TEST(Linalg, OverflowingShapeIsAnAllocationFailure) {
  EXPECT_THROW(Matrix(std::size_t{1} << 40, std::size_t{1} << 40), std::bad_alloc);
  EXPECT_EQ(Matrix(0, std::size_t{1} << 62).rows(), 0u);
}
