/*
 * Decides, on each evaluation, which components have ended a silence and which have newly gone
 * silent. Told components end their silence once beaten or, after an evaluation, once any source
 * reports them, provided they are not overdue. Overdue candidates become silent only if not yet
 * told, heard at least once, and not in maintenance or disabled. Both passes share one lazily
 * computed overdue list.
 */
#include "velkin_notice_policy/silence.hpp"

#include <algorithm>
#include <optional>

#include "velkin_engine/health.hpp"

namespace velkin_notice_policy {

using namespace velkin_contracts;

// A component with no recorded sighting on any source and absent from heard is never reported
// silent.
bool ever_heard(const velkin_engine::SourceIndex& sources, const std::set<ComponentId>& heard, const ComponentId& component) {
  if (heard.contains(component)) return true;
  const auto of = sources.of(component);
  return std::any_of(of.begin(), of.end(), [](const velkin_engine::SourceIndex::Entry& e) { return e.record->last_seen_at.has_value(); });
}

Silence find_silence(const VigilState& state, const velkin_engine::SourceIndex& sources,
                     const std::set<ComponentId>& told, const std::set<ComponentId>& heard,
                     const std::vector<ComponentId>& beaten, bool evaluated, bool silence_for_all, const Timestamp& now) {
  Silence silence;
  std::optional<std::vector<ComponentId>> overdue;
  // The list is built on first use only; std::binary_search needs overdue_components to return it
  // sorted.
  auto is_overdue = [&](const ComponentId& c) {
    if (!overdue) overdue = velkin_engine::overdue_components(state, now);
    return std::binary_search(overdue->begin(), overdue->end(), c);
  };
  const auto back_already = [&](const ComponentId& c) {
    return std::find(silence.back.begin(), silence.back.end(), c) != silence.back.end();
  };
  for (const ComponentId& c : beaten) {
    if (told.contains(c) && !back_already(c) && !is_overdue(c)) silence.back.push_back(c);
  }
  // Without an evaluation, only beats seen here end a silence and no new silence is reported.
  if (!evaluated) return silence;
  // A beat another program took (velkinctl, another receiver) ends a silence too.
  for (const ComponentId& c : told) {
    if (sources.first(c) && !is_overdue(c) && !back_already(c)) silence.back.push_back(c);
  }
  std::vector<ComponentId> candidates;
  if (silence_for_all) {
    if (!overdue) overdue = velkin_engine::overdue_components(state, now);
    candidates = *overdue;
  } else {
    for (const auto& rule : state.rules) {
      const ComponentId& c = rule.component_id;
      // Several enabled rules on one component still give a single candidate.
      if (rule.enabled && is_overdue(c) && std::find(candidates.begin(), candidates.end(), c) == candidates.end()) {
        candidates.push_back(c);
      }
    }
  }
  const velkin_engine::StatusLookup statuses(state, now);
  for (const ComponentId& c : candidates) {
    const auto component = state.components.find(c);
    // Skipping told components keeps a silence from being told more than once.
    if (told.contains(c) || component == state.components.end() || !ever_heard(sources, heard, c)) continue;
    const ComponentStatus status = statuses.of(c, component->second);
    if (status != ComponentStatus::Maintenance && status != ComponentStatus::Disabled) silence.silent.push_back(c);
  }
  return silence;
}

}  // namespace velkin_notice_policy
