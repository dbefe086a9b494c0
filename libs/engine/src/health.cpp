#include "velkin_engine/health.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "maintenance_index.hpp"

namespace velkin_engine {

using namespace velkin_contracts;

namespace {

// interval + grace, saturated: a huge allowance behaves as the largest one would.
std::int64_t allowance(const HeartbeatSource& s) {
  std::int64_t sum;
  if (__builtin_add_overflow(s.expected_interval_seconds, s.grace_period_seconds, &sum)) {
    return s.expected_interval_seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                                           : std::numeric_limits<std::int64_t>::max();
  }
  return sum;
}

bool is_overdue(const HeartbeatSource& s, const Timestamp& now) {
  if (!s.last_seen_at) return true;
  return brask_contracts::time::seconds_between(now, *s.last_seen_at) > allowance(s);
}

bool is_failing_dependency(const VigilState& state, const ComponentId& id) {
  const auto it = state.components.find(id);
  if (it == state.components.end()) return true;
  const ComponentStatus s = it->second.status;
  return s == ComponentStatus::PartialOutage || s == ComponentStatus::MajorOutage ||
         s == ComponentStatus::Unknown;
}

}  // namespace

ComponentStatus status_with_dependencies(const VigilState& state, const VigilComponent& component) {
  ComponentStatus status = component.status;
  if (status != ComponentStatus::Operational && status != ComponentStatus::Degraded) return status;
  for (const auto& dependency : component.dependencies) {
    if (is_failing_dependency(state, dependency)) return ComponentStatus::Degraded;
  }
  return status;
}

void apply_freshness(VigilState& state, const Timestamp& now) {
  // The components of overdue sources in id order, then one walk through the components:
  // far cheaper on a large document than a tree lookup per source.
  std::vector<ComponentId> overdue;
  for (const auto& [source_id, source] : state.sources) {
    if (is_overdue(source, now)) overdue.push_back(source.component_id);
  }
  std::sort(overdue.begin(), overdue.end());
  auto component = state.components.begin();
  for (const ComponentId& id : overdue) {
    while (component != state.components.end() && component->first < id) ++component;
    if (component == state.components.end()) break;
    if (component->first != id) continue;
    if (component->second.status == ComponentStatus::Disabled) continue;
    component->second.status = ComponentStatus::Unknown;
    component->second.updated_at = now;
  }
}

ComponentStatus effective_status(const VigilState& state, const ComponentId& component_id,
                                 const Timestamp& at) {
  const auto it = state.components.find(component_id);
  if (it == state.components.end()) return ComponentStatus::Unknown;
  for (const auto& window : state.windows) {
    if (window.active_at(at) && window.affected_components.contains(component_id)) {
      return ComponentStatus::Maintenance;
    }
  }
  return status_with_dependencies(state, it->second);
}

std::vector<ComponentStatus> effective_statuses(const VigilState& state, const Timestamp& at) {
  const MaintenanceIndex maintenance(state, at);
  std::vector<ComponentStatus> statuses;
  statuses.reserve(state.components.size());
  for (const auto& [id, component] : state.components) {
    statuses.push_back(maintenance.covers(id) ? ComponentStatus::Maintenance
                                              : status_with_dependencies(state, component));
  }
  return statuses;
}

}  // namespace velkin_engine
