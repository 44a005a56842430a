/*
 * Supplies the hop loop's tracing helpers. Environment variables are read only when they hold
 * valid UTF-8. Numbers are spelled with a fixed count of decimals, and per-point structure labels
 * and a participation ratio are computed. The line builders only return strings. to_stderr and
 * append do the writing, so a caller formats a whole line first and writes it afterwards.
 */
#include "methods/cluster_hopping/hop_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "descriptors/structure.hpp"

namespace tamsel::methods::cluster_hopping::trace {
namespace {

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // An ASCII byte stands alone and needs no checks.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A stray continuation byte, or a lead byte of 0xF8 or above, cannot start a sequence.
      return false;
    }
    // A sequence cut off by the end of the string is rejected.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      // Every byte after the lead must have the form 10xxxxxx.
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The least value for each length rejects overlong forms. For example, C0 80 decodes to 0,
    // which is below 0x80.
    const std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Writes all of `line` to fd with as few writes as the system allows; a failure ends it.
void write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    // Writes are repeated from where the last one stopped. A zero or negative return ends the loop
    // and leaves the rest unwritten.
    const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 both read as absent, so enabled() is false
  // for either.
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string fixed(double v, int decimals) {
  // Non-finite values are spelled here, so they do not depend on how the C library formats them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The first call, with no buffer, only measures. For example, fixed(1.5, 2) measures 4
  // characters ("1.50"), so a buffer of 5 holds the terminator, which pop_back then drops.
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, v);
  std::string out(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, v);
  out.pop_back();
  return out;
}

StructureCounts structure_counts(std::span<const double> x, std::uint64_t n) {
  StructureCounts c;
  // Only the fcc, hcp and ico labels are counted; every other label is ignored.
  for (const structure::Match& m : structure::ptm(x, static_cast<std::size_t>(n), 0.12)) {
    if (m.label == structure::Template::Fcc) ++c.fcc;
    if (m.label == structure::Template::Hcp) ++c.hcp;
    if (m.label == structure::Template::Ico) ++c.ico;
  }
  return c;
}

double participation(std::span<const double> a, std::span<const double> b) {
  const std::size_t len = a.size() < b.size() ? a.size() : b.size();
  // Only whole points of the shorter span count. Trailing coordinates past a multiple of three are
  // ignored.
  const std::size_t m = len / 3;
  double sum = 0.0, sum_sq = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    double d = 0.0;
    for (std::size_t k = 0; k < 3; ++k) d += (a[3 * i + k] - b[3 * i + k]) * (a[3 * i + k] - b[3 * i + k]);
    sum += d;
    sum_sq += d * d;
  }
  // This catches zero motion and a NaN sum. Because m = 0 leaves the sum at 0, it also means there
  // is never a division by zero.
  if (!(sum > 0.0)) return 0.0;
  // Two points moved by d = 1 and 1 give 4/(2*2) = 1. With d = 2 and 0 the result is 4/(2*4) =
  // 0.5. So the value is 1 when all points move equally and 1/m when one moves alone.
  return sum * sum / (static_cast<double>(m) * sum_sq);
}

namespace {
// Written as fcc/hcp/ico, in that order.
std::string counts(const StructureCounts& c) {
  return std::to_string(c.fcc) + "/" + std::to_string(c.hcp) + "/" + std::to_string(c.ico);
}
}  // namespace

std::string improvement_line(std::uint64_t hop, double energy, std::string_view arm, double pnorm, double dnorm,
                             double part, const StructureCounts& now, const StructureCounts& before) {
  return "IMPTRACE hop " + std::to_string(hop) + " e " + fixed(energy, 6) + " arm " + std::string(arm) +
         " pnorm " + fixed(pnorm, 4) + " dnorm " + fixed(dnorm, 4) + " part " + fixed(part, 4) + " new " +
         counts(now) + " old " + counts(before) + "\n";
}

std::string acceptance_line(std::uint64_t hop, double energy, std::string_view arm, const StructureCounts& ord) {
  return "ACCTRACE hop " + std::to_string(hop) + " e " + fixed(energy, 6) + " arm " + std::string(arm) + " ord " +
         counts(ord) + "\n";
}

std::string energy_bias_line(std::uint64_t deposits, double peak) {
  return "ebias deposits " + std::to_string(deposits) + " peak " + fixed(peak, 4) + "\n";
}

std::string dump_line(double energy, std::span<const double> x) {
  std::string line = fixed(energy, 8);
  // Each coordinate is preceded by one blank, so there is no trailing blank before the newline.
  for (double v : x) line += " " + fixed(v, 6);
  return line + "\n";
}

std::string curve_line(std::uint64_t spent, double energy) {
  return std::to_string(spent) + " " + fixed(energy, 8) + "\n";
}

void to_stderr(const std::string& line) { write_all(STDERR_FILENO, line); }

void append(const std::string& path, const std::string& line) {
  // O_NOFOLLOW: a symbolic link planted at the dump's name is never written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A file that cannot be opened is skipped silently.
  if (fd < 0) return;
  // A short or failed write is ignored: a partial line may remain.
  if (::write(fd, line.data(), line.size()) < 0) {
  }
  ::close(fd);
}

}  // namespace tamsel::methods::cluster_hopping::trace
