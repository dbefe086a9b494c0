#include "handlers.hpp"

namespace velkinctl {

using namespace velkin_contracts;

HandlerResult alert_add(const AlertAdd& args, const Timestamp&, VigilState& state) {
  if (!state.components.contains(args.component)) {
    return std::unexpected("unknown component " + args.component.to_string());
  }
  AlertRule rule{RuleId::new_id(),        TenantId::new_id(),      "degraded-or-worse",
                 true,                    args.component,          ComponentStatus::Degraded,
                 IncidentSeverity::Major, 300,                     KeldeskNotification{}};
  const std::string id = rule.rule_id.to_string();
  state.rules.push_back(std::move(rule));
  return Output{JsonValue::Object{{"rule", id}}, "alert rule " + id + " added"};
}

}  // namespace velkinctl
