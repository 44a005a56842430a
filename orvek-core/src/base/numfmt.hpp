// The two number formats of the module's texts. Both print the shortest decimal digit string that
// reads back as the same double.
//   message form: positional, never an exponent, integral values without ".0"
//                 (1.0 -> "1", 1e-7 -> "0.0000001", -0.0 -> "-0", "inf", "-inf", "NaN").
//   repr form:    always a fractional part or an exponent ("1.0", "-0.0"); the exponent form
//                 (shortest mantissa, "e", exponent without "+" or leading zeros) when x != 0 and
//                 |x| < 1e-4 or |x| >= 1e16 (1e-5 -> "1e-5", 2.5e20 -> "2.5e20").
#pragma once

#include <string>

namespace orvek {

std::string format_message(double x);
std::string format_repr(double x);

}  // namespace orvek
