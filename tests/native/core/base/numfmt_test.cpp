/*
 * Checks two text forms of a double against one table, with each row run through both functions.
 * The message form drops the fraction of whole numbers and spells exponents out as plain digits.
 * The repr form keeps ".0" on whole numbers and uses exponent notation at 1e-5 and smaller, and
 * for 1e16 and larger, but not for 1e-4 or 9999999999999998.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/numfmt.hpp"

using orvek::format_message;
using orvek::format_repr;

// One row of the table: an input and the exact string each form must give.
struct FormatCase {
  double value;
  const char* message;
  const char* repr;
};

class NumberFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NumberFormats, BothForms) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(format_message(c.value), c.message);
  EXPECT_EQ(format_repr(c.value), c.repr);
}

// Infinities and NaN read the same in both forms.
constexpr double kInf = std::numeric_limits<double>::infinity();

// -0.0 keeps its sign in both forms: "-0" and "-0.0".
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFormats,
    ::testing::Values(FormatCase{1.0, "1", "1.0"}, FormatCase{0.5, "0.5", "0.5"},
                      FormatCase{0.25, "0.25", "0.25"}, FormatCase{1e-7, "0.0000001", "1e-7"},
                      FormatCase{1e20, "100000000000000000000", "1e20"},
                      FormatCase{-0.0, "-0", "-0.0"}, FormatCase{0.0, "0", "0.0"},
                      FormatCase{1e-5, "0.00001", "1e-5"}, FormatCase{1.5e-7, "0.00000015", "1.5e-7"},
                      FormatCase{1e16, "10000000000000000", "1e16"}, FormatCase{2.5e20, "250000000000000000000", "2.5e20"},
                      FormatCase{1.5, "1.5", "1.5"}, FormatCase{-2.0, "-2", "-2.0"},
                      FormatCase{1e-4, "0.0001", "0.0001"}, FormatCase{9999999999999998.0, "9999999999999998", "9999999999999998.0"},
                      FormatCase{0.1, "0.1", "0.1"}, FormatCase{123.456, "123.456", "123.456"},
                      FormatCase{kInf, "inf", "inf"}, FormatCase{-kInf, "-inf", "-inf"},
                      FormatCase{std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"}));
