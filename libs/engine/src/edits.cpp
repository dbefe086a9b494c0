/*
 * Edits to a document's components, maintenance windows and heartbeat sources, plus a
 * shortest-path search over dependencies. remove_component unlinks a component from dependents'
 * dependency sets, drops its sources with their allowlist entries and its alert rules, and trims
 * windows that have not started. It also cancels its open incidents, and its Removal reports what
 * it did.
 */
#include "velkin_engine/edits.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "velkin_engine/incidents.hpp"

namespace velkin_engine {

using namespace velkin_contracts;

std::vector<ComponentId> dependents_of(const VigilState& state, const ComponentId& id) {
  std::vector<ComponentId> dependents;
  for (const auto& [other, component] : state.components) {
    if (component.dependencies.contains(id)) dependents.push_back(other);
  }
  return dependents;
}

Removal remove_component(VigilState& state, const ComponentId& id, const Timestamp& now) {
  Removal removal;
  removal.dependents = dependents_of(state, id);
  for (const ComponentId& dependent : removal.dependents)
    state.components.at(dependent).dependencies.erase(id);
  state.components.erase(id);
  std::erase_if(state.sources, [&](const auto& entry) {
    if (entry.second.component_id != id) return false;
    state.metadata_allowlist.erase(entry.first);
    ++removal.sources;
    return true;
  });
  removal.rules =
      std::erase_if(state.rules, [&](const AlertRule& rule) { return rule.component_id == id; });
  std::erase_if(state.windows, [&](MaintenanceWindow& window) {
    // A window that has started is kept as it is, even if it lists the component. A future window
    // loses the component, and is dropped only when that leaves it empty: listing {A, B}, it keeps
    // {B}; listing {A}, it goes.
    if (!now.is_before(window.starts_at) || window.affected_components.erase(id) == 0) return false;
    ++removal.windows;
    return window.affected_components.empty();
  });
  for (auto& [incident_id, incident] : state.incidents) {
    if (is_open(incident.status) && incident.affected_components.contains(id)) {
      (void)transition_incident(state, incident_id, IncidentStatus::Cancelled, now);
      removal.cancelled.push_back(incident_id);
    }
  }
  return removal;
}

std::vector<ComponentId> dependency_path(const VigilState& state, const ComponentId& from,
                                         const ComponentId& to) {
  // Breadth first, so that the way found is a shortest one.
  std::map<ComponentId, ComponentId> reached_from{{from, from}};
  // reached_from records the component each one was first reached from. The start maps to itself,
  // which ends the walk back.
  std::deque<ComponentId> next{from};
  while (!next.empty()) {
    const ComponentId at = next.front();
    next.pop_front();
    // For from == to, the path is just [from]; for a chain A, B, C it is [A, B, C]; for an
    // unreachable target, it is empty.
    if (at == to) {
      std::vector<ComponentId> path{to};
      while (path.back() != from) path.push_back(reached_from.at(path.back()));
      std::reverse(path.begin(), path.end());
      return path;
    }
    const auto component = state.components.find(at);
    // A dependency id that is not registered can still be reached and returned as the target, but
    // no path goes on from it.
    if (component == state.components.end()) continue;
    for (const ComponentId& dependency : component->second.dependencies) {
      if (reached_from.try_emplace(dependency, at).second) next.push_back(dependency);
    }
  }
  return {};
}

WindowId plan_window(VigilState& state, std::set<ComponentId> components,
                     const Timestamp& starts_at, const Timestamp& ends_at, std::string title) {
  // Each call draws new window and tenant ids.
  MaintenanceWindow window{.window_id = WindowId::new_id(),
                           .tenant_id = TenantId::new_id(),
                           .title = std::move(title),
                           .affected_components = std::move(components),
                           .starts_at = starts_at,
                           .ends_at = ends_at};
  const WindowId id = window.window_id;
  state.windows.push_back(std::move(window));
  return id;
}

WindowEnd end_window(VigilState& state, std::size_t position, const Timestamp& now) {
  MaintenanceWindow& window = state.windows.at(position);
  // A window that has not started is removed outright, and one already past its end is left
  // unchanged.
  if (now.is_before(window.starts_at)) {
    state.windows.erase(state.windows.begin() + static_cast<std::ptrdiff_t>(position));
    return WindowEnd::Cancelled;
  }
  if (now.is_after(window.ends_at)) return WindowEnd::Over;
  // Active through its end second: ended one second back, it is over now.
  window.ends_at = now.saturating_add_seconds(-1);
  return WindowEnd::Ended;
}

void reset_sequence(HeartbeatSource& source, std::optional<std::uint64_t> to) {
  // With a value, the source keeps last_seen_at, so its next beat must exceed `to`. Without one,
  // it reads as never heard: any sequence is then accepted, and the freshness pass treats it as
  // overdue.
  source.last_sequence = to.value_or(0);
  if (!to) source.last_seen_at.reset();
}

}  // namespace velkin_engine
