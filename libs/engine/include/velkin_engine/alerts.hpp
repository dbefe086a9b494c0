// Alert evaluation: every enabled rule whose component's effective status is alertable and
// not below the rule's trigger fires one AlertEvent, unless an event of the same rule that
// was already recorded when the call began fired at most cooldown_seconds ago.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "velkin_contracts/state.hpp"

namespace velkin_engine {

// For each rule, its latest firing among `alerts`: the one its cooldown counts from.
[[nodiscard]] std::map<velkin_contracts::RuleId, velkin_contracts::Timestamp> latest_firing_by_rule(
    const std::vector<velkin_contracts::AlertEvent>& alerts);

// A new rule for a component as people add one: it fires at degraded or worse, severity major,
// at most once per the default cooldown, and notifies keldesk.
[[nodiscard]] velkin_contracts::AlertRule new_rule(const velkin_contracts::ComponentId& component);

// Whether `rule` would fire on the same statuses of the same component, to the same target, as an
// enabled rule already in `rules` does (other than itself): it would page twice for one cause.
[[nodiscard]] bool duplicates_enabled_rule(const std::vector<velkin_contracts::AlertRule>& rules,
                                           const velkin_contracts::AlertRule& rule);

// Appends the new events to `alerts` in rule order and returns how many fired.
std::size_t evaluate_alerts(velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& now);

}  // namespace velkin_engine
