#include "brask_contracts/visible_text.hpp"
#include "handlers.hpp"
#include "velkin_engine/health.hpp"

namespace velkinctl {

using namespace velkin_contracts;

HandlerResult handle(const Status&, const Timestamp& now, VigilState& state) {
  velkin_engine::apply_freshness(state, now);
  const velkin_engine::EffectiveStatus effective_status(state, now);
  std::vector<ComponentStatus> effective;
  effective.reserve(state.components.size());
  for (const auto& [id, component] : state.components) effective.push_back(effective_status.of(id, component));
  std::string text;
  std::size_t i = 0;
  for (const auto& [id, component] : state.components) {
    if (!text.empty()) text += '\n';
    id.append_to(text);
    text += "  ";
    brask_contracts::append_visible(text, component.name);  // the text line only: JSON keeps it exact
    text += "  ";
    text += label(effective[i++]);
  }
  auto rows = [&state, effective = std::move(effective)] {
    JsonValue::Array array;
    array.reserve(state.components.size());
    std::size_t row = 0;
    for (const auto& [id, component] : state.components) {
      array.emplace_back(JsonValue::Object{{"component", id.to_string()},
                                           {"name", component.name},
                                           {"raw", std::string(label(component.status))},
                                           {"effective", std::string(label(effective[row++]))}});
    }
    return JsonValue(std::move(array));
  };
  return Output{std::move(rows), std::move(text)};
}

}  // namespace velkinctl
