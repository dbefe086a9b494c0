/*
 * Finds, for a component, the failing dependency that holds its notices. Construction records the
 * components of unresolved threads whose firing was told. root_of searches failing dependencies
 * breadth first for the nearest one that is in maintenance, already told, or never heard; a
 * never-heard one counts only if the component's own stored status is not alertable.
 * told_as_the_state_says builds threads marked as told from the document's statuses alone.
 */
#include "velkin_notice_policy/inhibition.hpp"

#include <deque>

#include "velkin_notice_policy/silence.hpp"

namespace velkin_notice_policy {

using namespace velkin_contracts;

Inhibition::Inhibition(const VigilState& state, const velkin_engine::SourceIndex& sources, const Threads& threads,
                       const std::set<ComponentId>& heard, const Timestamp& now)
    : state_(state), sources_(sources), heard_(heard), statuses_(state, now) {
  for (const auto& [rule, thread] : threads) {
    // Only threads with at least one notice that are not resolved make their component count as
    // told.
    if (!thread.resolved && thread.notices > 0) told_.insert(thread.component);
  }
}

// One thread per enabled rule whose component exists and whose effective status is alertable and
// at or above the rule's trigger. Each such thread has one notice, and its other fields are left
// at their defaults. Two rules on one component give two threads, as the map is keyed by rule.
Threads Inhibition::told_as_the_state_says(const VigilState& state, const Timestamp& now) {
  const velkin_engine::StatusLookup statuses(state, now);
  Threads told;
  for (const AlertRule& rule : state.rules) {
    const auto component = state.components.find(rule.component_id);
    if (!rule.enabled || component == state.components.end()) continue;
    const ComponentStatus status = statuses.of(rule.component_id, component->second);
    if (!velkin_engine::is_alertable(status) || status < rule.trigger_at) continue;
    Thread& thread = told[rule.rule_id];
    thread.rule = rule.rule_id;
    thread.component = rule.component_id;
    thread.notices = 1;
  }
  return told;
}

bool Inhibition::heard(const ComponentId& component) const { return ever_heard(sources_, heard_, component); }

std::optional<ComponentId> Inhibition::root_of(const ComponentId& component) const {
  const auto found = state_.components.find(component);
  if (found == state_.components.end()) return std::nullopt;
  // Judged from the stored status, not the effective one that dependencies may raise.
  const bool fails_by_itself = velkin_engine::is_alertable(statuses_.stored(component, found->second));
  std::set<ComponentId> seen{component};
  std::deque<const VigilComponent*> next{&found->second};
  while (!next.empty()) {
    const VigilComponent* at = next.front();
    next.pop_front();
    for (const ComponentId& dependency : statuses_.failing_dependencies(*at)) {
      // `seen` stops cycles and skips dependencies already reached by another path.
      if (!seen.insert(dependency).second) continue;
      const auto it = state_.components.find(dependency);
      if (it == state_.components.end()) continue;  // gone: nobody to hold it
      // The nearest such dependency in breadth-first order wins; a dependency that fails without
      // any of these is searched through in turn.
      if (statuses_.in_maintenance(dependency) || told_.contains(dependency) || (!fails_by_itself && !heard(dependency))) {
        return dependency;
      }
      next.push_back(&it->second);
    }
  }
  return std::nullopt;
}

}  // namespace velkin_notice_policy
