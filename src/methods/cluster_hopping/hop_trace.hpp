// Debug traces and dumps of the hop loop, switched on by environment variables that are read
// anew at every occasion: TAMSEL_IMP_TRACE (a line on standard error at every improvement),
// TAMSEL_ACC_TRACE (at every accepted hop), EBIAS_TRACE (every 200 energy-bias deposits), and
// TAMSEL_MIN_DUMP and TAMSEL_CURVE (files to which every accepted hop appends a line). They
// never change a decision: nothing here draws or charges. Each line is formatted first and
// written whole with one write; file errors are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsel::methods::cluster_hopping::trace {

inline constexpr const char* kImprovements = "TAMSEL_IMP_TRACE";
inline constexpr const char* kAcceptances = "TAMSEL_ACC_TRACE";
inline constexpr const char* kEnergyBias = "EBIAS_TRACE";
inline constexpr const char* kMinimumDump = "TAMSEL_MIN_DUMP";
inline constexpr const char* kCurve = "TAMSEL_CURVE";

// The value of an environment variable when it is set to valid UTF-8, else nothing.
std::optional<std::string> variable(const char* name);
inline bool enabled(const char* name) { return variable(name).has_value(); }

// v in fixed notation with `decimals` digits after the point; "inf", "-inf" or "NaN" when it is
// not finite.
std::string fixed(double v, int decimals);

// Points of x (the first n) labelled fcc, hcp and ico by polyhedral template matching with
// threshold 0.12.
struct StructureCounts {
  std::uint64_t fcc = 0;
  std::uint64_t hcp = 0;
  std::uint64_t ico = 0;
};
StructureCounts structure_counts(std::span<const double> x, std::uint64_t n);

// (sum d_i)^2 / (m sum d_i^2) over the m whole points, d_i the squared displacement of point i
// from b to a; 0 when sum d_i is not positive.
double participation(std::span<const double> a, std::span<const double> b);

// "IMPTRACE hop {} e {:.6} arm {} pnorm {:.4} dnorm {:.4} part {:.4} new {}/{}/{} old {}/{}/{}".
std::string improvement_line(std::uint64_t hop, double energy, std::string_view arm, double pnorm, double dnorm,
                             double part, const StructureCounts& now, const StructureCounts& before);
// "ACCTRACE hop {} e {:.6} arm {} ord {}/{}/{}".
std::string acceptance_line(std::uint64_t hop, double energy, std::string_view arm, const StructureCounts& ord);
// "ebias deposits {} peak {:.4}".
std::string energy_bias_line(std::uint64_t deposits, double peak);
// The energy with 8 decimals, then every coordinate with 6, separated by single blanks.
std::string dump_line(double energy, std::span<const double> x);
// "{} {:.8}": the ledger's spent units and the energy.
std::string curve_line(std::uint64_t spent, double energy);

// Writes the line to standard error with one write.
void to_stderr(const std::string& line);
// Appends the line to the file at `path` with one write: opened for appending, created with
// permission bits 0644 (before the process mask), never through a symbolic link at the last
// component, closed again. Every failure is ignored.
void append(const std::string& path, const std::string& line);

}  // namespace tamsel::methods::cluster_hopping::trace
