// Alert evaluation: every enabled rule whose component's effective status is alertable and
// not below the rule's trigger fires one AlertEvent, unless an event of the same rule that
// was already recorded when the call began fired at most cooldown_seconds ago. An evaluation
// after a change looks at the rules that the change concerns, the same way.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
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

// What evaluations of one document look up again and again, kept beside it: the rules of each
// component, the components that depend on each directly, and each rule's latest firing (so that
// a cooldown is a lookup, not a walk through every alert ever fired). Valid while no component,
// dependency or rule is added or removed; the evaluations below keep the firings up to date.
class AlertIndex {
 public:
  explicit AlertIndex(const velkin_contracts::VigilState& state);
  [[nodiscard]] std::optional<velkin_contracts::Timestamp> latest_firing(const velkin_contracts::RuleId& rule) const;
  void fired(const velkin_contracts::AlertEvent& event);
  // Positions in state.rules, in order.
  [[nodiscard]] const std::vector<std::size_t>& rules_of(const velkin_contracts::ComponentId& component) const;
  [[nodiscard]] const std::vector<velkin_contracts::ComponentId>& dependents_of(
      const velkin_contracts::ComponentId& component) const;

 private:
  std::map<velkin_contracts::RuleId, velkin_contracts::Timestamp> latest_;
  std::map<velkin_contracts::ComponentId, std::vector<std::size_t>> rules_;
  std::map<velkin_contracts::ComponentId, std::vector<velkin_contracts::ComponentId>> dependents_;
};

// The same, with the index's firings.
std::size_t evaluate_alerts(velkin_contracts::VigilState& state, AlertIndex& index,
                            const velkin_contracts::Timestamp& now);

// The rules of the components whose stored status changed and of their direct dependents (whose
// effective status may follow it), alone, on the document as it stands (no freshness pass): what
// a change fires at once rather than at the next evaluation. The same cooldown; the events are
// appended in rule order, and how many fired is returned.
std::size_t evaluate_changed(velkin_contracts::VigilState& state, AlertIndex& index,
                             const std::vector<velkin_contracts::ComponentId>& changed,
                             const velkin_contracts::Timestamp& now);

}  // namespace velkin_engine
