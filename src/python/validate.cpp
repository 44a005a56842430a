#include "validate.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "base/numfmt.hpp"

namespace tamsel::python {
namespace {

void require_same_nonempty(std::span<const double> low, std::span<const double> high) {
  require(low.size() == high.size(), "low and high must have the same length");
  require(!low.empty(), "bounds must have at least one dimension");
}

// Code points written as \u{...}: controls and the characters that print as nothing.
bool invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff ||
         (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000;
}

// The code point at text[i] and its length in bytes; a malformed sequence reads as its first byte.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = b(i);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > text.size()) return {lead, 1};
  char32_t c = len == 1 ? lead : lead & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return {lead, 1};
    c = (c << 6) | (b(i + k) & 0x3f);
  }
  return {c, len};
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = decode_utf8(text, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (invisible(c)) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
          out += "\\u{";
          out += hex;
          out += '}';
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool parse_legacy_policy(std::string_view policy) {
  if (policy.empty() || policy == "auto" || policy == "Auto") return false;
  if (policy == "legacy" || policy == "Legacy") return true;
  throw ValueErrorCarrier("policy must be 'auto' or 'legacy', got " + quoted_literal(policy));
}

void validate_box_bounds(std::span<const double> low, std::span<const double> high) {
  require_same_nonempty(low, high);
  for (std::size_t i = 0; i < low.size(); ++i) {
    if (!std::isfinite(low[i]) || !std::isfinite(high[i]))
      throw ValueErrorCarrier("bounds must be finite at dimension " + std::to_string(i));
    if (!(low[i] < high[i]))
      throw ValueErrorCarrier("low[" + std::to_string(i) + "] must be strictly less than high[" +
                              std::to_string(i) + "] (got " + orvek::format_message(low[i]) +
                              " >= " + orvek::format_message(high[i]) + ")");
  }
}

void validate_design_box(std::span<const double> low, std::span<const double> high) {
  require_same_nonempty(low, high);
  for (std::size_t i = 0; i < low.size(); ++i)
    require(!(low[i] > high[i]), "each upper bound must be greater than or equal to the lower bound");
}

}  // namespace tamsel::python
