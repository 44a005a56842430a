// The cluster search's choice of move set: which arms a search proposes through. The arms
// themselves and the list each choice builds belong to the move library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tamsel::methods::cluster_hopping::moves {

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

  bool operator==(const MoveLibrary&) const = default;

 private:
  Kind kind_ = Kind::Standard;
  std::vector<std::vector<std::size_t>> groups_;
  bool with_atoms_ = false;
};

}  // namespace tamsel::methods::cluster_hopping::moves
