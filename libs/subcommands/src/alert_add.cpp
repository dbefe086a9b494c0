/*
 * Handles alert-add. It checks that the component exists, appends the rule built by new_rule to
 * the document's rules, and reports the rule's id as JSON and as text.
 */
#include "velkin_subcommands/handlers.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/vigil_error.hpp"

namespace velkin_subcommands {

using namespace velkin_contracts;

HandlerResult handle(const AlertAdd& args, const Timestamp&, VigilState& state) {
  if (!state.components.contains(args.component)) {
    return std::unexpected(velkin_engine::VigilError(velkin_engine::UnknownComponent{args.component}).message());
  }
  AlertRule rule = velkin_engine::new_rule(args.component);
  // Read before the move below, which leaves rule unusable.
  const std::string id = rule.rule_id.to_string();
  state.rules.push_back(std::move(rule));
  return Output{JsonValue::Object{{"rule", id}}, "alert rule " + id + " added"};
}

}  // namespace velkin_subcommands
