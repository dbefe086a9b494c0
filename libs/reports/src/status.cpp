#include "velkin_reports/status.hpp"

#include "brask_contracts/fetch_ahead.hpp"
#include "brask_contracts/visible_text.hpp"
#include "velkin_engine/health.hpp"

namespace velkin_reports {

using namespace velkin_contracts;
using brask_contracts::json::Value;

std::vector<ComponentStatus> effective_statuses(const VigilState& state, const Timestamp& at) {
  const velkin_engine::EffectiveStatus effective(state, at);
  std::vector<ComponentStatus> statuses;
  statuses.reserve(state.components.size());
  brask_contracts::for_each_fetched_ahead(state.components, [&](const auto& entry) {
    statuses.push_back(effective.of(entry.first, entry.second));
  });
  return statuses;
}

std::string status_lines(const VigilState& state, const std::vector<ComponentStatus>& effective) {
  std::string text;
  std::size_t i = 0;
  brask_contracts::for_each_fetched_ahead(state.components, [&](const auto& entry) {
    if (!text.empty()) text += '\n';
    entry.first.append_to(text);
    text += "  ";
    brask_contracts::append_visible(text, entry.second.name);  // the text only: JSON keeps it exact
    text += "  ";
    text += label(effective[i++]);
  });
  return text;
}

Value status_json(const VigilState& state, const std::vector<ComponentStatus>& effective) {
  Value::Array array;
  array.reserve(state.components.size());
  std::size_t i = 0;
  for (const auto& [id, component] : state.components) {
    array.emplace_back(Value::Object{{"component", id.to_string()},
                                     {"name", component.name},
                                     {"raw", std::string(label(component.status))},
                                     {"effective", std::string(label(effective[i++]))}});
  }
  return Value(std::move(array));
}

}  // namespace velkin_reports
