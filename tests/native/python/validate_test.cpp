// The shared value checks of the Python entries (plain C++, so they are tested here).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "validate.hpp"

using tamsel::python::ValueErrorCarrier;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The text of the ValueError a check raises, or "" when it passes.
template <class Check>
std::string failure_of(Check check) {
  try {
    check();
  } catch (const ValueErrorCarrier& e) {
    return e.what();
  }
  return "";
}

struct BoxCase {
  std::vector<double> low;
  std::vector<double> high;
  const char* message;  // "" when the box passes
};

class BoxBounds : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxBounds, FirstFailureIsRaised) {
  const BoxCase& c = GetParam();
  EXPECT_EQ(failure_of([&] { tamsel::python::validate_box_bounds(c.low, c.high); }), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoxBounds,
    ::testing::Values(
        BoxCase{{0, 0}, {1, 1, 1}, "low and high must have the same length"},
        BoxCase{{}, {}, "bounds must have at least one dimension"},
        BoxCase{{0, kNaN}, {1, 1}, "bounds must be finite at dimension 1"},
        BoxCase{{0, 0}, {1, kInf}, "bounds must be finite at dimension 1"},
        BoxCase{{0}, {0}, "low[0] must be strictly less than high[0] (got 0 >= 0)"},
        BoxCase{{1.5}, {-2}, "low[0] must be strictly less than high[0] (got 1.5 >= -2)"},
        BoxCase{{0.0}, {-0.0}, "low[0] must be strictly less than high[0] (got 0 >= -0)"},
        BoxCase{{1e-7}, {0}, "low[0] must be strictly less than high[0] (got 0.0000001 >= 0)"},
        BoxCase{{0, 3, kNaN}, {1, 2, 1}, "low[1] must be strictly less than high[1] (got 3 >= 2)"},
        BoxCase{{0, 2, 0}, {1, kNaN, 0}, "bounds must be finite at dimension 1"},
        BoxCase{{-1e300, 0}, {1e300, 1e-300}, ""}));

TEST(DesignBox, OrderIsTheOnlyPerAxisCheck) {
  using tamsel::python::validate_design_box;
  EXPECT_EQ(failure_of([] { validate_design_box(std::vector<double>{0}, std::vector<double>{1, 2}); }),
            "low and high must have the same length");
  EXPECT_EQ(failure_of([] { validate_design_box(std::vector<double>{}, std::vector<double>{}); }),
            "bounds must have at least one dimension");
  EXPECT_EQ(failure_of([] { validate_design_box(std::vector<double>{0, 1}, std::vector<double>{1, 0}); }),
            "each upper bound must be greater than or equal to the lower bound");
  EXPECT_EQ(failure_of([] { validate_design_box(std::vector<double>{kNaN, 2, -kInf}, std::vector<double>{0, 2, kInf}); }),
            "");
}

struct TestCase {
  const char* name;
  bool (*test)(double);
  // Verdicts for: NaN, -0.0, +0.0, -1, a negative subnormal, a positive subnormal, 1, +inf, -inf.
  bool verdicts[9];
};

class FloatTests : public ::testing::TestWithParam<TestCase> {};

TEST_P(FloatTests, Vocabulary) {
  const TestCase& c = GetParam();
  const double inputs[9] = {kNaN, -0.0, 0.0, -1.0, -4.9e-324, 4.9e-324, 1.0, kInf, -kInf};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c.test(inputs[i]), c.verdicts[i]) << c.name << " at input " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FloatTests,
    ::testing::Values(
        TestCase{"positive, NaN failing", tamsel::python::positive_nan_failing,
                 {false, false, false, false, false, true, true, true, false}},
        TestCase{"positive, NaN passing", tamsel::python::positive_nan_passing,
                 {true, false, false, false, false, true, true, true, false}},
        TestCase{"non-negative, NaN passing", tamsel::python::non_negative_nan_passing,
                 {true, true, true, false, false, true, true, true, false}},
        TestCase{"finite and non-negative", tamsel::python::finite_non_negative,
                 {false, true, true, false, false, true, true, false, false}},
        TestCase{"finite and positive", tamsel::python::finite_positive,
                 {false, false, false, false, false, true, true, false, false}},
        TestCase{"finite", tamsel::python::finite, {false, true, true, true, true, true, true, false, false}}),
    [](const ::testing::TestParamInfo<TestCase>& info) { return "case" + std::to_string(info.index); });

TEST(Intervals, ClosedAndOpen) {
  using tamsel::python::in_closed;
  using tamsel::python::in_open;
  EXPECT_TRUE(in_closed(-0.0, 0.0, 1.0));
  EXPECT_TRUE(in_closed(1.0, 0.0, 1.0));
  EXPECT_FALSE(in_closed(kNaN, 0.0, 1.0));
  EXPECT_FALSE(in_closed(kInf, 0.0, kInf));
  EXPECT_FALSE(in_open(0.0, 0.0, 1.0));
  EXPECT_FALSE(in_open(1.0, 0.0, 1.0));
  EXPECT_TRUE(in_open(0.5, 0.0, 1.0));
  EXPECT_FALSE(in_open(-kInf, -kInf, 1.0));
  EXPECT_FALSE(tamsel::python::nonzero(0));
  EXPECT_TRUE(tamsel::python::nonzero(1));
}

}  // namespace
