// The components covered by some maintenance window active at one instant, gathered in one
// pass over the windows so that asking about each component costs a lookup, not a walk.
#pragma once

#include <algorithm>
#include <vector>

#include "velkin_contracts/state.hpp"

namespace velkin_engine {

class MaintenanceIndex {
 public:
  MaintenanceIndex(const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& at) {
    for (const auto& window : state.windows) {
      if (!window.active_at(at)) continue;
      covered_.insert(covered_.end(), window.affected_components.begin(),
                      window.affected_components.end());
    }
    std::sort(covered_.begin(), covered_.end());
    covered_.erase(std::unique(covered_.begin(), covered_.end()), covered_.end());
  }

  [[nodiscard]] bool covers(const velkin_contracts::ComponentId& id) const {
    return std::binary_search(covered_.begin(), covered_.end(), id);
  }

 private:
  std::vector<velkin_contracts::ComponentId> covered_;
};

// The stored status raised by failing dependencies (no maintenance considered).
[[nodiscard]] velkin_contracts::ComponentStatus status_with_dependencies(
    const velkin_contracts::VigilState& state, const velkin_contracts::VigilComponent& component);

}  // namespace velkin_engine
