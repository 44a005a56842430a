/*
 * Table-driven checks of box_geometry: each case builds a Bounds from its low and high corners
 * with a zero third argument. It then compares the dimension count, per-axis widths, mean width
 * and aspect exactly. Zero, reversed, infinite and NaN widths are reported as 1, and an empty box
 * gives mean and aspect 1.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "features.hpp"

using orvek::Bounds;
using orvek::features::box_geometry;
using V = std::vector<double>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct GeometryCase {
  const char* name;
  V low, high;
  V widths;
  // Mean of the reported widths, e.g. (1 + 4) / 2 = 2.5 for the plain case.
  double mean_width;
  // Largest over smallest reported width in every case: 4 / 1 = 4, while 2 / 5e-324 overflows to
  // infinity.
  double aspect;
};

class BoxGeometryTable : public testing::TestWithParam<GeometryCase> {};

TEST_P(BoxGeometryTable, WidthsMeanAndAspect) {
  const GeometryCase& c = GetParam();
  const auto g = box_geometry(Bounds(c.low, c.high, 0.0));
  EXPECT_EQ(g.dims, c.low.size());
  EXPECT_EQ(g.widths, c.widths);
  EXPECT_EQ(g.mean_width, c.mean_width);
  EXPECT_EQ(g.aspect, c.aspect);
}

INSTANTIATE_TEST_SUITE_P(
    Features, BoxGeometryTable,
    testing::Values(
        GeometryCase{"plain", {0, 0}, {1, 4}, {1, 4}, 2.5, 4.0},
        GeometryCase{"zero_and_reversed_count_as_one", {0, 5, 3}, {10, 5, 2}, {10, 1, 1}, 4.0, 10.0},
        GeometryCase{"infinite_and_nan_count_as_one", {0, -kInf, kNan, 0}, {2, 1, 1, kInf},
                     {2, 1, 1, 1}, 1.25, 2.0},
        GeometryCase{"equal_widths", {-1, 2, 7}, {2, 5, 10}, {3, 3, 3}, 3.0, 1.0},
        GeometryCase{"no_coordinates", {}, {}, {}, 1.0, 1.0},
        GeometryCase{"subnormal_width_overflows_aspect", {0, 0}, {5e-324, 2}, {5e-324, 2}, 1.0, kInf}),
    [](const testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

}  // namespace
