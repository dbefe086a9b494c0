/*
 * Adds one alert rule for a component already in the state and reports the rule's new identifier
 * as JSON and as text. The rule is built with fixed settings: the name "degraded-or-worse",
 * enabled, trigger_at Degraded, Major severity, the default cooldown and a KeldeskNotification
 * target.
 */
#include "handlers.hpp"
#include "velkin_engine/vigil_error.hpp"

namespace velkinctl {

using namespace velkin_contracts;

HandlerResult handle(const AlertAdd& args, const Timestamp&, VigilState& state) {
  // An unknown component is refused before anything changes, and run stops on the error, so the
  // state file is not saved.
  if (!state.components.contains(args.component)) {
    return std::unexpected(velkin_engine::VigilError(velkin_engine::UnknownComponent{args.component}).message());
  }
  // Both identifiers come from new_id() on each call, so every rule gets its own tenant_id as well
  // as its own rule_id.
  AlertRule rule{.rule_id = RuleId::new_id(),
                 .tenant_id = TenantId::new_id(),
                 .name = "degraded-or-worse",
                 .enabled = true,
                 .component_id = args.component,
                 .trigger_at = ComponentStatus::Degraded,
                 .severity = IncidentSeverity::Major,
                 .cooldown_seconds = defaults::kAlertCooldownSeconds,
                 .target = KeldeskNotification{}};
  // The identifier is turned into text before the rule is moved into the list.
  const std::string id = rule.rule_id.to_string();
  state.rules.push_back(std::move(rule));
  return Output{JsonValue::Object{{"rule", id}}, "alert rule " + id + " added"};
}

}  // namespace velkinctl
