/*
 * Formats the reply to an accepted heartbeat, either as one sentence naming the component and
 * status or as a two-member JSON object holding the same values.
 */
#include "velkin_reports/beat.hpp"

namespace velkin_reports {

using brask_contracts::json::Value;

std::string beat_accepted_line(const velkin_contracts::ComponentId& component, std::string_view status) {
  return "beat accepted \xE2\x80\x94 " + component.to_string() + " is " + std::string(status);
}

Value beat_accepted_json(const velkin_contracts::ComponentId& component, std::string_view status) {
  return Value::Object{{"component", component.to_string()}, {"status", std::string(status)}};
}

}  // namespace velkin_reports
