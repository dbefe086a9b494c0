// Making a state follow a fleet file, and the fleet file of a state.
//
// A component of the file is the state's component with its id when it gives one (a new name is
// a rename), else the one with its name; one that matches none is added (with its id, when it
// gives one). Components the file does not name are left, or removed when pruning.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "velkin_contracts/details.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_fleet_file/declared_fleet.hpp"

namespace velkin_fleet_file {

// One component in the plan, with what happens to it, a phrase each.
struct ComponentChange {
  velkin_contracts::ComponentId id;
  std::string name;
  std::vector<std::string> phrases;
};

struct FleetPlan {
  std::vector<ComponentChange> added, changed, removed, left;
  // Dependency cycles the file's new dependencies close, "a -> b -> a".
  std::vector<std::string> cycles;
  bool state_changed = false;  // false: the details alone, or nothing
  [[nodiscard]] bool empty() const { return added.empty() && changed.empty() && removed.empty(); }
};

// The components of the state that the file does not name.
[[nodiscard]] std::vector<velkin_contracts::ComponentId> unnamed_components(const velkin_contracts::VigilState& state,
                                                                            const DeclaredFleet& fleet);

// Changes the state and the details to what the file says, or refuses with a message (a name the
// file gives that a component it leaves is known by, two components of that name, an id that
// belongs to no component the file could mean); on a refusal, they may be half changed and are to
// be thrown away. Removed components go as `velkin rm --force` removes them.
[[nodiscard]] std::expected<FleetPlan, std::string> apply_fleet(velkin_contracts::VigilState& state,
                                                                velkin_contracts::FleetDetails& details,
                                                                const DeclaredFleet& fleet, bool prune,
                                                                const velkin_contracts::Timestamp& now);

// The fleet file of a state: every component by name, with its id, and every part of it (the
// details that are set).
[[nodiscard]] DeclaredFleet fleet_of(const velkin_contracts::VigilState& state,
                                 const velkin_contracts::FleetDetails& details);

}  // namespace velkin_fleet_file
