/*
 * Builds the move arms of a cluster search. name maps each variant to its label through std::visit
 * over an overload set. The three static builders return fixed arm lists. MoveLibrary::kernels
 * starts from one of those lists, chosen by the library's kind, and appends arms according to the
 * configuration's switches. The order of the returned vector is the order in which the hop loop
 * receives the arms.
 */
#include "methods/cluster_hopping/moves.hpp"

#include "methods/cluster_hopping/config.hpp"

namespace tamsel::methods::cluster_hopping::moves {

namespace {

// The rotation orders given to every Sym arm that the builders create.
const std::vector<std::uint64_t> kSymOrders{2, 3, 4, 5, 6};

// Merges the lambdas into one callable whose overloads each handle one variant alternative, as
// std::visit needs.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Moves each arm of `more` onto the end of `arms`, keeping their order.
void append(std::vector<ClusterMove>& arms, std::vector<ClusterMove> more) {
  for (auto& m : more) arms.push_back(std::move(m));
}

// The descriptor arm. `groups` and `mobile` are those of a molecular set; the prototype variant
// runs only on a plain cluster (no species, no mask, no anchors).
ClusterMove soap_arm(const config::Config& c, std::optional<Groups> groups, std::optional<std::vector<std::size_t>> mobile) {
  // Cap and cutoff follow the length scale: s = 2 gives a cap of 0.7 and a cutoff of 7.
  ClusterMove::Soap soap;
  soap.species = c.species;
  soap.mobile = std::move(mobile);
  soap.groups = std::move(groups);
  soap.cap = 0.35 * c.length_scale;
  soap.cutoff = 3.5 * c.length_scale;
  // The prototype push is used only when the configuration asks for it and sets no species, mobile
  // mask or anchors.
  soap.prototype = c.soap_prototype && !c.species && !c.mobile_mask && !c.anchors;
  return soap;
}

}  // namespace

std::string ClusterMove::name() const {
  return std::visit(
      Overloaded{[](const All&) { return std::string("all"); },
                 [](const Single&) { return std::string("single"); },
                 [](const Visit&) { return std::string("visit"); },
                 [](const Burst&) { return std::string("burst"); },
                 [](const GSurface&) { return std::string("gsurface"); },
                 [](const GBurst&) { return std::string("gburst"); },
                 [](const GShake&) { return std::string("gshake"); },
                 [](const Surface&) { return std::string("surface"); },
                 [](const Shell&) { return std::string("shell"); },
                 [](const Sym&) { return std::string("sym"); },
                 [](const Twin&) { return std::string("twin"); },
                 [](const Grow& g) { return "grow:" + std::string(structure::template_name(g.templ)); },
                 [](const Angular&) { return std::string("angular"); },
                 [](const Soap&) { return std::string("soap"); }},
      move_);
}

std::vector<ClusterMove> ClusterMove::library_scaled(std::uint64_t n, double s, double surface_radius,
                                                     double sym_radius) {
  // With s = 2 the "all" arm steps by 0.76. The "single" arm gets the unscaled s.
  return {All{0.38 * s}, Single{n, s}, Surface{n, surface_radius}, Shell{n}, Sym{kSymOrders, n, sym_radius}};
}

std::vector<ClusterMove> ClusterMove::library_lean_scaled(std::uint64_t n, double s, double surface_radius,
                                                          double sym_radius) {
  return {Single{n, s}, Surface{n, surface_radius}, Sym{kSymOrders, n, sym_radius}};
}

std::vector<ClusterMove> ClusterMove::library_molecular_scaled(Groups groups, double radius, double s) {
  std::vector<ClusterMove> arms;
  arms.reserve(3);
  // The groups are copied into the first two arms and moved only into the last, so that no arm
  // receives an emptied list.
  arms.push_back(GShake{groups, 0.3 * s});
  arms.push_back(GSurface{groups, radius});
  arms.push_back(GBurst{std::move(groups), radius});
  return arms;
}

std::vector<ClusterMove> MoveLibrary::kernels(const config::Config& c) const {
  using T = structure::Template;
  const std::uint64_t n = c.n_points;
  const double s = c.length_scale;
  // Each call builds a fresh five-arm list, so the cases below can append to it.
  auto plain = [&] { return ClusterMove::library_scaled(n, s, c.surface_radius, c.sym_radius); };

  std::vector<ClusterMove> arms;
  switch (kind_) {
    case Kind::Standard:
      return plain();
    case Kind::Lean:
      return ClusterMove::library_lean_scaled(n, s, c.surface_radius, c.sym_radius);
    case Kind::Burst:
      arms = ClusterMove::library_lean_scaled(n, s, c.surface_radius, c.sym_radius);
      // Burst and the optional descriptor arm follow the three lean arms.
      arms.push_back(ClusterMove::Burst{n, c.surface_radius});
      if (c.soap_moves) arms.push_back(soap_arm(c, std::nullopt, std::nullopt));
      return arms;
    case Kind::Visit:
      arms = plain();
      arms.push_back(ClusterMove::Visit{2.7});
      return arms;
    case Kind::Twin:
      arms = plain();
      arms.push_back(ClusterMove::Twin{n});
      return arms;
    case Kind::Grow:
    case Kind::GrowScreened:
      arms = plain();
      // Grow and GrowScreened yield the same arm list here.
      arms.push_back(ClusterMove::Grow{n, T::Observed});
      return arms;
    case Kind::GrowTemplates:
      arms = plain();
      // This appends five grow arms after the five plain arms, ten arms in all, in this template
      // order.
      for (T t : {T::Observed, T::Fcc, T::Hcp, T::Ico, T::Sc}) arms.push_back(ClusterMove::Grow{n, t});
      return arms;
    case Kind::GrowTwin:
      arms = plain();
      arms.push_back(ClusterMove::Grow{n, T::Observed});
      arms.push_back(ClusterMove::Twin{n});
      return arms;
    case Kind::Molecular: {
      arms = ClusterMove::library_molecular_scaled(groups_, c.molecule_radius, s);
      if (with_atoms_)
        append(arms, {ClusterMove::Single{n, s}, ClusterMove::Surface{n, c.molecule_radius},
                      ClusterMove::Burst{n, c.molecule_radius}});
      if (c.soap_moves) {
        std::vector<std::size_t> listed;
        for (const auto& group : groups_) listed.insert(listed.end(), group.begin(), group.end());
        std::optional<std::vector<std::size_t>> mobile;
        // The soap arm gets a mobile list only when the group indices do not number n. For
        // example, groups {0,1,2} and {3,4,5} with n = 8 give mobile [0..5], while the same groups
        // with n = 6 leave mobile absent.
        if (listed.size() != n) mobile = std::move(listed);
        arms.push_back(soap_arm(c, groups_, std::move(mobile)));
      }
      return arms;
    }
  }
  // Reached only for a kind value outside the enumerators. It falls back to the five plain arms.
  return plain();
}

}  // namespace tamsel::methods::cluster_hopping::moves
