// The heartbeat sources of each component, found once for a whole document. A beat goes to its
// component's first source in identifier order; the freshness pass looks at every source.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "velkin_contracts/state.hpp"

namespace velkin_engine {

// Valid while no source is added or removed (records may change; the map's nodes stay put).
class SourceIndex {
 public:
  struct Entry {
    velkin_contracts::ComponentId component;
    velkin_contracts::SourceId source;
    const velkin_contracts::HeartbeatSource* record;
  };

  explicit SourceIndex(const velkin_contracts::VigilState& state);

  // The source a beat for the component goes to: its first in identifier order.
  [[nodiscard]] std::optional<velkin_contracts::SourceId> first(const velkin_contracts::ComponentId& component) const;
  // Every source of the component, in identifier order.
  [[nodiscard]] std::span<const Entry> of(const velkin_contracts::ComponentId& component) const;
  // The latest beat that any of the component's sources heard.
  [[nodiscard]] std::optional<velkin_contracts::Timestamp> last_beat(const velkin_contracts::ComponentId& component) const;

 private:
  std::vector<Entry> entries_;  // by component, then by source
};

// The same as SourceIndex::first for one lookup, without building an index.
[[nodiscard]] std::optional<velkin_contracts::SourceId> first_source(const velkin_contracts::VigilState& state,
                                                                     const velkin_contracts::ComponentId& component);

}  // namespace velkin_engine
