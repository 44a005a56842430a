/*
 * Tests for low-discrepancy point sets: radical inverses and prime bases, Halton designs scaled
 * into a Bounds box, shifted designs, and boundary-anchored designs that start with box corners
 * and the centre. Designs are compared exactly against serial or whole-design references, so any
 * change in row order, index offset or summation order shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "pointset.hpp"
#include "test_util.hpp"

using namespace orvek;
using namespace orvek::pointset;
using V = std::vector<double>;

TEST(RadicalInverse, ValuesShowAccumulationOrder) {
  EXPECT_EQ(radical_inverse(0, 7), 0.0);
  EXPECT_EQ(radical_inverse(1, 2), 0.5);
  EXPECT_EQ(radical_inverse(6, 2), 0.375);
  EXPECT_EQ(radical_inverse(3, 2), 0.75);
  // 5 is 12 in base 3, so exact mirroring gives 0.21 = 7/9; the result sits one ulp below it,
  // which fixes the order in which digits are summed.
  EXPECT_EQ(radical_inverse(5, 3), std::nextafter(7.0 / 9.0, 0.0));
  // Likewise 7 is 12 in base 5, mirrored to 0.44 exactly, but the result is one ulp above.
  EXPECT_EQ(radical_inverse(7, 5), std::nextafter(0.44, 1.0));
  EXPECT_PANIC(radical_inverse(3, 1), "radical inverse base must be at least 2");
  EXPECT_PANIC(radical_inverse(3, 0), "radical inverse base must be at least 2");
}

TEST(NthPrime, TableAndCache) {
  // Zero-based: index 0 is the first prime. Asking for index 34 after index 99 checks that a
  // smaller index still answers correctly.
  EXPECT_EQ(nth_prime(0), 2u);
  EXPECT_EQ(nth_prime(31), 131u);
  EXPECT_EQ(nth_prime(32), 137u);
  EXPECT_EQ(nth_prime(99), 541u);
  EXPECT_EQ(nth_prime(34), 149u);
}

namespace {
// Reference design: row i takes Halton index skip + i and maps each coordinate u to low + (high -
// low) u, one row at a time.
Matrix serial_fill(const Bounds& b, std::size_t n, std::uint64_t skip) {
  Matrix m(n, b.dims);
  for (std::size_t i = 0; i < n; ++i) {
    V u = halton_unit(skip + i, b.dims);
    for (std::size_t k = 0; k < b.dims; ++k) m(i, k) = (b.high[k] - b.low[k]) * u[k] + b.low[k];
  }
  return m;
}
}  // namespace

TEST(Halton, ParallelRowsMatchSerialFill) {
  Bounds b(V{-1, 0, 2, -5}, V{1, 3, 2.5, 5}, 0.0);
  for (std::size_t n : {std::size_t{63}, std::size_t{64}, std::size_t{500}}) {
    Matrix m = halton_points(b, n, 17);
    EXPECT_EQ(m.data(), serial_fill(b, n, 17).data()) << n;
  }
  Matrix m63 = halton_points(b, 63, 17), m64 = halton_points(b, 64, 17);
  for (std::size_t i = 0; i < 63; ++i)
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(m63(i, k), m64(i, k));
}

TEST(Halton, ShapesAndEdgeCases) {
  Bounds b(V{0, 1}, V{1, 1}, 0.0);
  EXPECT_EQ(halton_points(b, 0, 1).rows(), 0u);
  Matrix m = halton_points(b, 5, 1);
  // Axis 1 has width 0, so (1 - 1) u + 1 is exactly 1.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(m(i, 1), 1.0);  // zero width gives low
  Bounds none(V{}, V{}, 0.0);
  EXPECT_EQ(halton_points(none, 4, 1).rows(), 4u);
  EXPECT_PANIC(halton_points(Bounds(V{0, 2}, V{1, 1}, 0.0), 3, 1), "bounds require high >= low on every axis");
  // Index wraps: skip 2^64 - 1 puts index 0 (the lower corner) in row 1.
  Matrix w = halton_points(Bounds(V{-1, -2}, V{1, 2}, 0.0), 2, ~std::uint64_t{0});
  EXPECT_EQ(w(1, 0), -1.0);
  EXPECT_EQ(w(1, 1), -2.0);
}

TEST(Halton, BeyondTheTableOfPrimes) {
  Bounds b(V(40, 0.0), V(40, 1.0), 0.0);
  Matrix m = halton_points(b, 3, 1);
  // Row 1 uses index skip + 1 = 2, and axis 32 uses base 137, the prime at index 32.
  EXPECT_EQ(m(1, 32), radical_inverse(2, 137));
  EXPECT_EQ(m(2, 39), radical_inverse(3, nth_prime(39)));
}

TEST(Halton, ShiftedDesigns) {
  Bounds b(V{0, -1}, V{2, 1}, 0.0);
  EXPECT_EQ(shifted_halton_points(b, 70, 5, V{0, 0}).data(), halton_points(b, 70, 5).data());
  EXPECT_EQ(shifted_low_discrepancy_points(b, 10, 3, 99).data(),
            shifted_low_discrepancy_points(b, 10, 3, 99).data());
  EXPECT_NE(shifted_low_discrepancy_points(b, 10, 3, 99).data(),
            shifted_low_discrepancy_points(b, 10, 3, 100).data());
  EXPECT_PANIC(shifted_halton_points(b, 2, 1, V{0.5}),
               "shift dimension must match bounds dimension\n  left: 1\n right: 2");
  Matrix s = shifted_halton_points(b, 1, 1, V{0.75, 0.0});  // 0.75 + 0.5 wraps to 0.25
  // Row 0 has index 1, so axis 0 is 0.5 before the shift; the wrapped 0.25 maps into [0, 2] as
  // 0.5.
  EXPECT_EQ(s(0, 0), 0.5);
}

TEST(Halton, BoundaryAnchored) {
  Bounds b(V{0, 10}, V{1, 20}, 0.0);
  Matrix m5 = boundary_anchored_low_discrepancy_points(b, 5, 1);
  // Two axes: the four corners with axis 0 changing fastest, then the midpoint (0.5, 15).
  EXPECT_EQ(m5.data(), (V{0, 10, 1, 10, 0, 20, 1, 20, 0.5, 15}));
  EXPECT_EQ(boundary_anchored_low_discrepancy_points(b, 4, 1).data(), (V{0, 10, 1, 10, 0, 20, 1, 20}));
  // With three rows the design keeps the low corner, the high corner and the midpoint; with two or
  // one, only the leading ones.
  EXPECT_EQ(boundary_anchored_low_discrepancy_points(b, 3, 1).data(), (V{0, 10, 1, 20, 0.5, 15}));
  EXPECT_EQ(boundary_anchored_low_discrepancy_points(b, 2, 1).data(), (V{0, 10, 1, 20}));
  EXPECT_EQ(boundary_anchored_low_discrepancy_points(b, 1, 1).data(), (V{0, 10}));
  Matrix m7 = boundary_anchored_low_discrepancy_points(b, 7, 1);
  Matrix h7 = halton_points(b, 7, 1);
  EXPECT_EQ(m7(5, 0), h7(5, 0));  // rows past the anchors keep their own Halton index
  Bounds wide(V(70, 0.0), V(70, 1.0), 0.0);
  // With 70 axes the rows start with the low corner, the high corner and the midpoint, and row 3
  // is already Halton row 3.
  Matrix w = boundary_anchored_low_discrepancy_points(wide, 10, 1);
  EXPECT_EQ(w(0, 69), 0.0);
  EXPECT_EQ(w(1, 69), 1.0);
  EXPECT_EQ(w(2, 69), 0.5);
  EXPECT_EQ(w(3, 0), halton_points(wide, 10, 1)(3, 0));
}

TEST(Halton, BoundaryAnchoredRowsByBlocksAreTheDesign) {
  // Anchors inside one block, across blocks (the 2^12 corners and the midpoint after them) and
  // a block cut at the end; a block past the end is empty.
  struct Case {
    std::size_t dims, n, block;
  };
  for (const Case c : {Case{2, 9, 4}, Case{3, 2, 1}, Case{12, 4100, 1000}, Case{70, 11, 3}}) {
    Bounds b(V(c.dims, -1.0), V(c.dims, 3.0), 0.0);
    const Matrix whole = boundary_anchored_low_discrepancy_points(b, c.n, 77);
    V joined;
    for (std::size_t first = 0; first < c.n; first += c.block) {
      const Matrix part = boundary_anchored_low_discrepancy_rows(b, c.n, 77, first, c.block);
      EXPECT_EQ(part.rows(), std::min(c.block, c.n - first));
      joined.insert(joined.end(), part.data().begin(), part.data().end());
    }
    EXPECT_EQ(joined, whole.data()) << c.dims << " " << c.n;
    EXPECT_EQ(boundary_anchored_low_discrepancy_rows(b, c.n, 77, c.n, 5).rows(), 0u);
  }
}
