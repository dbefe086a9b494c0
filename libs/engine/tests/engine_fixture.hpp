// Builds small documents for engine tests: components with one source each, windows, rules.
#pragma once

#include <string>

#include "velkin_contracts/defaults.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin_engine::testing {

using namespace velkin_contracts;

// Every text passed here has to parse, because the result is dereferenced directly. The tests pass
// whole-second, fractional and offset-bearing forms.
inline Timestamp at(const char* text) { return *Timestamp::from_str(text); }
// The fixed "now" that every test measures from. Fixture components are created and updated at
// this instant.
inline const Timestamp kNoon = at("2024-05-01T12:00:00Z");
// Negative seconds give times before kNoon, which the freshness tests use for last sightings.
inline Timestamp noon_plus(std::int64_t seconds) { return kNoon.saturating_add_seconds(seconds); }

// Adds a component with the given stored status and one source (interval 60, grace 30).
inline ComponentId add_component(VigilState& state, ComponentStatus status,
                                 std::set<ComponentId> dependencies = {}, std::string name = "api") {
  VigilComponent c;
  // Fresh ids are drawn on every call, and each component also gets its own new tenant id.
  c.component_id = ComponentId::new_id();
  c.tenant_id = TenantId::new_id();
  c.product_id = *Slug::from("core");
  c.name = std::move(name);
  c.status = status;
  c.dependencies = std::move(dependencies);
  c.created_at = c.updated_at = kNoon;
  state.components[c.component_id] = c;
  // The single source starts never seen with last_sequence 0. Freshness treats it as overdue, and
  // heartbeat accepts any first sequence from it.
  const SourceId source = SourceId::new_id();
  state.sources[source] = HeartbeatSource{.source_id = source,
                                          .component_id = c.component_id,
                                          .expected_interval_seconds = defaults::kHeartbeatIntervalSeconds,
                                          .grace_period_seconds = defaults::kGracePeriodSeconds,
                                          .last_seen_at = std::nullopt,
                                          .last_sequence = 0};
  return c.component_id;
}

// Returns the first source, in map order, that belongs to the component, or a default SourceId
// when none does. Callers index state.sources with the result.
inline SourceId source_of(const VigilState& state, const ComponentId& component) {
  for (const auto& [id, s] : state.sources) {
    if (s.component_id == component) return id;
  }
  return {};
}

inline void add_window(VigilState& state, std::set<ComponentId> components, Timestamp starts,
                       Timestamp ends) {
  // Each window gets its own new tenant id and the name "w". The caller chooses the covered
  // components and both bounds.
  state.windows.push_back(MaintenanceWindow{WindowId::new_id(), TenantId::new_id(), "w",
                                            std::move(components), starts, ends});
}

inline AlertRule& add_rule(VigilState& state, const ComponentId& component,
                           ComponentStatus trigger = ComponentStatus::Degraded,
                           std::int64_t cooldown = defaults::kAlertCooldownSeconds) {
  // The rule is enabled, has Major severity and names its notifier by reference. The returned
  // reference points into state.rules, so a later push_back there can move the element.
  state.rules.push_back(AlertRule{RuleId::new_id(), TenantId::new_id(), "degraded-or-worse", true,
                                  component, trigger, IncidentSeverity::Major, cooldown,
                                  SmtpByReference{"vault/smtp"}});
  return state.rules.back();
}

}  // namespace velkin_engine::testing
