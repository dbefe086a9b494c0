#include "handlers.hpp"
#include "velkin_engine/health.hpp"

namespace velkinctl {

using namespace velkin_contracts;

HandlerResult status(const Status&, const Timestamp& now, VigilState& state) {
  velkin_engine::apply_freshness(state, now);
  const auto effective = velkin_engine::effective_statuses(state, now);
  JsonValue::Array rows;
  rows.reserve(state.components.size());
  std::string text;
  std::size_t i = 0;
  for (const auto& [id, component] : state.components) {
    const std::string id_text = id.to_string();
    const std::string effective_label(label(effective[i++]));
    rows.emplace_back(JsonValue::Object{{"component", id_text},
                                        {"name", component.name},
                                        {"raw", std::string(label(component.status))},
                                        {"effective", effective_label}});
    if (!text.empty()) text += '\n';
    text += id_text + "  " + component.name + "  " + effective_label;
  }
  return Output{std::move(rows), std::move(text)};
}

}  // namespace velkinctl
