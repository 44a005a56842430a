// The move library of the cluster search: the move arms the hop loop proposes through, with their
// data and display names, the ready-made arm lists, the settings' choice of move set, whose
// `kernels` turns a configuration into the ordered arms of one search, and the proposals the arms
// make (proposals.cpp) with the helpers only the moves use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/rng.hpp"
#include "descriptors/structure.hpp"

namespace tamsel::methods::cluster_hopping::config {
struct Config;
}

namespace tamsel::methods::cluster_hopping::moves {

// Rigid groups: each inner list holds the atom indices of one group.
using Groups = std::vector<std::vector<std::size_t>>;

namespace detail {
template <class T, class V>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class T, class V>
concept OneOf = IsAlternative<T, V>::value;
}  // namespace detail

// One move arm. Every variant owns its data; the variant index is the arm's tag.
class ClusterMove {
 public:
  struct All {  // tag 0: every point displaced
    double step = 0.0;
    bool operator==(const All&) const = default;
  };
  struct Single {  // tag 1: one point displaced
    std::uint64_t n = 0;
    double step = 0.0;
    bool operator==(const Single&) const = default;
  };
  struct Visit {  // tag 2: visiting-distribution jump
    double q_v = 0.0;
    bool operator==(const Visit&) const = default;
  };
  struct Burst {  // tag 3
    std::uint64_t n = 0;
    double radius = 0.0;
    bool operator==(const Burst&) const = default;
  };
  struct GSurface {  // tag 4: one rigid group moved to the surface
    Groups groups;
    double radius = 0.0;
    bool operator==(const GSurface&) const = default;
  };
  struct GBurst {  // tag 5
    Groups groups;
    double radius = 0.0;
    bool operator==(const GBurst&) const = default;
  };
  struct GShake {  // tag 6
    Groups groups;
    double amplitude = 0.0;
    bool operator==(const GShake&) const = default;
  };
  struct Surface {  // tag 7
    std::uint64_t n = 0;
    double radius = 0.0;
    bool operator==(const Surface&) const = default;
  };
  struct Shell {  // tag 8
    std::uint64_t n = 0;
    bool operator==(const Shell&) const = default;
  };
  struct Sym {  // tag 9: symmetrisation over the given rotation orders
    std::vector<std::uint64_t> orders;
    std::uint64_t n = 0;
    double radius = 0.0;
    bool operator==(const Sym&) const = default;
  };
  struct Twin {  // tag 10
    std::uint64_t n = 0;
    bool operator==(const Twin&) const = default;
  };
  struct Grow {  // tag 11: growth from a structure template
    std::uint64_t n = 0;
    structure::Template templ = structure::Template::Observed;
    bool operator==(const Grow&) const = default;
  };
  struct Angular {  // tag 12
    std::uint64_t n = 0;
    double sigma = 0.0;
    double epsilon = 0.0;
    bool operator==(const Angular&) const = default;
  };
  struct Soap {  // tag 13: descriptor-space push
    std::optional<std::vector<std::uint32_t>> species;
    std::optional<std::vector<std::size_t>> mobile;  // atoms it may move; absent: all
    std::optional<Groups> groups;
    double cap = 0.0;
    double cutoff = 0.0;
    bool prototype = false;
    bool operator==(const Soap&) const = default;
  };

  using Variant = std::variant<All, Single, Visit, Burst, GSurface, GBurst, GShake, Surface, Shell, Sym, Twin,
                               Grow, Angular, Soap>;

  // Implicit from any one variant, so that lists read as lists of variants.
  template <class T>
    requires detail::OneOf<std::remove_cvref_t<T>, Variant>
  ClusterMove(T&& move) : move_(std::forward<T>(move)) {}

  std::size_t tag() const { return move_.index(); }
  const Variant& variant() const { return move_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&move_);
  }

  // "all", "single", "visit", "burst", "gsurface", "gburst", "gshake", "surface", "shell", "sym",
  // "twin", "grow:" followed by the template's label, "angular" or "soap".
  std::string name() const;

  // A new state proposed from x; x is not changed. `temperature` is read only by "visit", `scale`
  // (a step multiplier: 1, or the escape scale) only by "all" and "single". Every draw comes from
  // `rng` in the order of the arm's rule. "twin" is the twin move, "grow" a lattice candidate of
  // n points grown from the template with nothing of x kept, "soap" a descriptor push (n_max 3,
  // l_max 6, the arm's cutoff): away from the prototype when the arm asks for it and carries no
  // species and no mobile list, else the species-cloud / fivefold push. Arms that cannot move
  // return an unchanged copy. An arm that reads the first n points panics with the
  // index-out-of-range text, before any draw, when x holds fewer; "visit" panics
  // "q_v must lie in (1, 3)" unless 1 < q_v < 3; "all" and "single" panic "empty range" unless
  // the step times the scale is a positive finite number, and "single" also when n is 0.
  std::vector<double> propose_scaled(std::span<const double> x, orvek::Rng& rng, double temperature,
                                     double scale) const;

  // all(0.38 s), single(n, s), surface(n, surface_radius), shell(n), sym([2..6], n, sym_radius).
  static std::vector<ClusterMove> library_scaled(std::uint64_t n, double s, double surface_radius,
                                                 double sym_radius);
  // single(n, s), surface(n, surface_radius), sym([2..6], n, sym_radius).
  static std::vector<ClusterMove> library_lean_scaled(std::uint64_t n, double s, double surface_radius,
                                                      double sym_radius);
  // gshake(groups, 0.3 s), gsurface(groups, radius), gburst(groups, radius).
  static std::vector<ClusterMove> library_molecular_scaled(Groups groups, double radius, double s);

  bool operator==(const ClusterMove&) const = default;

 private:
  Variant move_;
};

// x with the least-connected rigid group carried, turned by a random angle about a random
// direction, to the largest group-centroid distance from the cluster's centroid in that direction.
// Only indices below len(x)/3 take part; a point listed in several groups belongs to the last one.
// Fewer than two groups: an unchanged copy and no draws. Draws: the direction (three uniforms per
// try, mapped to [-1, 1), until the squared norm lies in (1e-6, 1]), then one uniform angle.
std::vector<double> group_relocate(std::span<const double> x, const Groups& groups, orvek::Rng& rng,
                                   double radius);

// Per-point Lennard-Jones energies of the first n points: each pair's 4 epsilon (s^2 - s),
// s = (sigma^2 / r^2)^3, added to both points; coincident points contribute nothing. Panics with
// the index-out-of-range text when x holds fewer than n points.
std::vector<double> pair_energies_scaled(std::span<const double> x, std::uint64_t n, double sigma,
                                         double epsilon);

struct WorstBound {
  bool stands_out = false;  // the worst energy lies above ratio times the (negative) lowest one
  std::size_t atom = 0;     // the point of the largest energy, the first among ties
};

// The worst-bound point of the first n points by `pair_energies_scaled`. With n = 0 nothing stands
// out and the atom is 0.
WorstBound worst_bound_scaled(std::span<const double> x, std::uint64_t n, double ratio, double sigma,
                              double epsilon);

class MoveLibrary {
 public:
  enum class Kind : std::uint8_t {
    Standard = 0,       // the five plain arms
    Lean = 1,           // three of them
    Burst = 2,          // the lean arms, a burst arm and the descriptor arm
    Visit = 3,          // the plain arms and a visiting-distribution arm
    Twin = 4,           // the plain arms and a twin-plane arm
    Grow = 5,           // the plain arms and growth from the observed structure
    GrowScreened = 6,   // as Grow, with the search's construction screen on
    GrowTemplates = 7,  // the plain arms and growth from five templates
    GrowTwin = 8,       // as Grow, with a twin-plane arm; construction screen on
    Molecular = 9,      // rigid-group arms over `groups`, optionally with atom arms
  };

  MoveLibrary() = default;
  explicit MoveLibrary(Kind kind) : kind_(kind) {}

  // Each inner list is one rigid group of atom indices; with_atoms adds the single-atom arms.
  static MoveLibrary molecular(std::vector<std::vector<std::size_t>> groups, bool with_atoms) {
    MoveLibrary library(Kind::Molecular);
    library.groups_ = std::move(groups);
    library.with_atoms_ = with_atoms;
    return library;
  }

  Kind kind() const { return kind_; }
  // Empty and false unless the kind is Molecular.
  const std::vector<std::vector<std::size_t>>& groups() const { return groups_; }
  bool with_atoms() const { return with_atoms_; }

  // The ordered arms of a search under `config` (its n_points, length_scale, radii, species,
  // masks and descriptor-arm switches).
  std::vector<ClusterMove> kernels(const config::Config& config) const;

  bool operator==(const MoveLibrary&) const = default;

 private:
  Kind kind_ = Kind::Standard;
  std::vector<std::vector<std::size_t>> groups_;
  bool with_atoms_ = false;
};

}  // namespace tamsel::methods::cluster_hopping::moves
