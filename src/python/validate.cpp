/*
 * Implements the shared box and string checks declared in validate.hpp. Each box check reads its
 * spans in index order and throws ValueErrorCarrier at the first failure, so a message names the
 * lowest failing dimension. validate_box_bounds and validate_design_box run validate_box_shape,
 * which runs validate_same_length, before any per-index test. validate_box_values and
 * validate_polish_box check no lengths and loop only over the common length. quoted_literal walks
 * UTF-8 one code point at a time through decode_utf8 and escapes by invisible; parse_legacy_policy
 * uses it to quote a rejected value.
 */
#include "validate.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "base/numfmt.hpp"

namespace tamsel::python {

void validate_same_length(std::span<const double> low, std::span<const double> high) {
  require(low.size() == high.size(), "low and high must have the same length");
}

void validate_box_shape(std::span<const double> low, std::span<const double> high) {
  validate_same_length(low, high);
  // Runs after the length check, so mismatched lengths are reported first even when one side is
  // empty.
  require(!low.empty(), "bounds must have at least one dimension");
}

namespace {

// Code points written as \u{...}: controls (Cc), format characters (Cf), separators other than
// the plain space (Zs, Zl, Zp) and private use (Co). Unassigned code points are not told apart.
bool invisible(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
      {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x08e2, 0x08e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xe000, 0xf8ff},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f}, {0xf0000, 0x10ffff}};
  // Both ends of each pair are inclusive, so a pair like {x, x} matches exactly one code point.
  for (const auto& [lo, hi] : kRanges)
    if (lo <= c && c <= hi) return true;
  return false;
}

// The code point at text[i] and its length in bytes; a malformed sequence reads as its first byte.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = b(i);
  // Length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3,
  // 11110xxx 4; a continuation byte 10xxxxxx or 11111xxx gives 0.
  const std::size_t len = lead < 0x80          ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xe  ? 3
                          : (lead >> 3) == 0x1e ? 4
                                                : 0;
  // A bad lead byte, or a sequence cut off by the end of text, comes back as the lead byte's own
  // value with length 1, so the caller still advances one byte.
  if (len == 0 || i + len > text.size()) return {lead, 1};
  // Strips the length marker: for len 2, 0x7f >> 2 = 0x1f keeps the five payload bits of 110xxxxx;
  // len 3 keeps 0x0f, len 4 keeps 0x07.
  char32_t c = len == 1 ? lead : lead & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    // Any byte that is not 10xxxxxx inside the sequence rejects the whole sequence, again
    // consuming only the lead byte.
    if ((b(i + k) & 0xc0) != 0x80) return {lead, 1};
    c = (c << 6) | (b(i + k) & 0x3f);
  }
  return {c, len};
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  // i advances by the decoded length, so a well-formed character is handled whole and a malformed
  // byte one at a time.
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = decode_utf8(text, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      // These cases come before invisible(), so NUL, tab, CR and LF get short escapes although
      // they lie in a control range.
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
          // Copies the source bytes rather than re-encoding c, so a malformed byte that is not
          // invisible passes through as it was.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool parse_legacy_policy(std::string_view policy) {
  // The empty string counts as auto; matching is exact, so "AUTO" or " auto" reach the throw.
  if (policy.empty() || policy == "auto" || policy == "Auto") return false;
  if (policy == "legacy" || policy == "Legacy") return true;
  throw ValueErrorCarrier("policy must be 'auto' or 'legacy', got " + quoted_literal(policy));
}

namespace {

[[noreturn]] void refuse_order(std::size_t i, double low, double high) {
  throw ValueErrorCarrier("low[" + std::to_string(i) + "] must be strictly less than high[" +
                          std::to_string(i) + "] (got " + orvek::format_message(low) + " >= " +
                          orvek::format_message(high) + ")");
}

[[noreturn]] void refuse_non_finite(std::size_t i) {
  throw ValueErrorCarrier("bounds must be finite at dimension " + std::to_string(i));
}

bool finite_at(std::span<const double> low, std::span<const double> high, std::size_t i) {
  return std::isfinite(low[i]) && std::isfinite(high[i]);
}

}  // namespace

void validate_box_bounds(std::span<const double> low, std::span<const double> high) {
  validate_box_shape(low, high);
  for (std::size_t i = 0; i < low.size(); ++i) {
    if (!finite_at(low, high, i)) refuse_non_finite(i);
    // Written as !(low < high) so equal bounds fail too; a NaN never gets here because finite_at
    // refused it first.
    if (!(low[i] < high[i])) refuse_order(i, low[i], high[i]);
  }
}

void validate_box_values(std::span<const double> low, std::span<const double> high,
                         bool refuse_crossed) {
  // Stops at the shorter span, so differing lengths are not indexed past.
  for (std::size_t i = 0; i < low.size() && i < high.size(); ++i) {
    if (!finite_at(low, high, i)) refuse_non_finite(i);
    // Only a strict crossing fails; low 2 with high 2 passes.
    if (refuse_crossed && low[i] > high[i]) refuse_order(i, low[i], high[i]);
  }
}

void validate_polish_box(std::span<const double> low, std::span<const double> high,
                         std::span<const double> clipped_start) {
  for (std::size_t i = 0; i < low.size() && i < high.size() && i < clipped_start.size(); ++i) {
    const bool nan = std::isnan(low[i]) || std::isnan(high[i]);
    // A NaN always fails. An infinite bound fails only where the clipped start is also non-finite.
    // So low = -inf with a clipped start of 0.5 passes, and high = +inf with a start of +inf
    // fails.
    if (nan || (!finite_at(low, high, i) && !std::isfinite(clipped_start[i]))) refuse_non_finite(i);
  }
}

void validate_design_box(std::span<const double> low, std::span<const double> high) {
  validate_box_shape(low, high);
  // !(low > high) is true for any NaN comparison, so only an ordered crossing such as low 3, high
  // 1 fails.
  for (std::size_t i = 0; i < low.size(); ++i)
    require(!(low[i] > high[i]), "each upper bound must be greater than or equal to the lower bound");
}

}  // namespace tamsel::python
