#include "velkin_engine/alerts.hpp"

#include <algorithm>

#include "velkin_contracts/defaults.hpp"
#include "velkin_engine/health.hpp"

namespace velkin_engine {

using namespace velkin_contracts;

std::map<RuleId, Timestamp> latest_firing_by_rule(const std::vector<AlertEvent>& alerts) {
  std::map<RuleId, Timestamp> latest;
  for (const auto& event : alerts) {
    auto [it, inserted] = latest.try_emplace(event.rule_id, event.fired_at);
    if (!inserted && event.fired_at > it->second) it->second = event.fired_at;
  }
  return latest;
}

AlertRule new_rule(const ComponentId& component) {
  return AlertRule{.rule_id = RuleId::new_id(),
                   .tenant_id = TenantId::new_id(),
                   .name = "degraded-or-worse",
                   .enabled = true,
                   .component_id = component,
                   .trigger_at = ComponentStatus::Degraded,
                   .severity = IncidentSeverity::Major,
                   .cooldown_seconds = defaults::kAlertCooldownSeconds,
                   .target = KeldeskNotification{}};
}

bool duplicates_enabled_rule(const std::vector<AlertRule>& rules, const AlertRule& rule) {
  // Below degraded a trigger fires where degraded does: only alertable statuses fire.
  const auto fires_from = [](const AlertRule& r) { return std::max(r.trigger_at, ComponentStatus::Degraded); };
  return std::any_of(rules.begin(), rules.end(), [&](const AlertRule& other) {
    return other.enabled && other.rule_id != rule.rule_id && other.component_id == rule.component_id &&
           fires_from(other) == fires_from(rule) && other.target == rule.target;
  });
}

std::size_t evaluate_alerts(VigilState& state, const Timestamp& now) {
  if (state.rules.empty()) return 0;
  const EffectiveStatus effective_status(state, now);
  const auto latest = latest_firing_by_rule(state.alerts);
  std::vector<AlertEvent> fired;
  for (const auto& rule : state.rules) {
    if (!rule.enabled) continue;
    const ComponentStatus effective = effective_status.of(rule.component_id);
    if (!is_alertable(effective) || effective < rule.trigger_at) continue;
    if (const auto last = latest.find(rule.rule_id); last != latest.end()) {
      if (brask_contracts::time::seconds_between(now, last->second) <= rule.cooldown_seconds) continue;
    }
    fired.push_back(AlertEvent{AlertId::new_id(), rule.rule_id, rule.component_id, effective,
                               rule.severity, now, rule.target, false});
  }
  state.alerts.insert(state.alerts.end(), std::make_move_iterator(fired.begin()),
                      std::make_move_iterator(fired.end()));
  return fired.size();
}

}  // namespace velkin_engine
