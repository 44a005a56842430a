#include "base/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvek {
namespace {

// Shortest round-trip digits of |x| (finite, non-zero) and the decimal exponent of the first digit.
struct Digits {
  std::string digits;  // no leading or trailing zeros
  int exponent = 0;    // |x| = d.ddd * 10^exponent
};

Digits shortest_digits(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string s(buf, res.ptr);
  Digits d;
  auto e = s.find('e');
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') d.digits.push_back(s[i]);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.exponent = std::atoi(s.c_str() + e + 1);
  return d;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on `literal + std::string` here.
std::string positional(const Digits& d) {
  const int n = static_cast<int>(d.digits.size());
  std::string out;
  if (d.exponent >= n - 1) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
  } else if (d.exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits);
  } else {
    const auto split = static_cast<std::size_t>(d.exponent + 1);
    out.append(d.digits, 0, split);
    out.push_back('.');
    out.append(d.digits, split, std::string::npos);
  }
  return out;
}

bool special(double x, std::string& out) {
  if (std::isnan(x)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out = x > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

}  // namespace

std::string format_message(double x) {
  std::string out;
  if (special(x, out)) return out;
  std::string out_s = std::signbit(x) ? "-" : "";
  out_s.append(x == 0.0 ? std::string("0") : positional(shortest_digits(x)));
  return out_s;
}

std::string format_repr(double x) {
  std::string out;
  if (special(x, out)) return out;
  out = std::signbit(x) ? "-" : "";
  if (x == 0.0) return out.append("0.0");
  const Digits d = shortest_digits(x);
  const double a = std::fabs(x);
  if (a < 1e-4 || a >= 1e16) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    return out.append(std::to_string(d.exponent));
  }
  const std::string p = positional(d);
  out.append(p);
  if (p.find('.') == std::string::npos) out.append(".0");
  return out;
}

}  // namespace orvek
