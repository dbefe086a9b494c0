// velkinctl's adding and incident commands in velkin: the references resolved, then velkinctl's
// own handlers run on the document, so that both programs do the same to a fleet.
#include "brask_contracts/visible_text.hpp"
#include "edits.hpp"
#include "references.hpp"
#include "velkin_subcommands/handlers.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

EditResult change_of(velkin_subcommands::HandlerResult result) {
  if (!result) return std::unexpected(std::move(result).error());
  const auto* value = std::get_if<Value>(&result->json);
  Value json = value ? *value : std::get<std::function<Value()>>(result->json)();
  const auto* object = std::get_if<Value::Object>(&json.variant());
  return Change{{std::move(result->text)}, object ? *object : Value::Object{{"result", std::move(json)}}};
}

}  // namespace

EditResult add_component(VigilState& state, const Settings& settings, const Timestamp& now) {
  // Names are how people refer to components here: one name, one component.
  for (const auto& [id, component] : state.components) {
    if (component.name == settings.name) {
      return std::unexpected("a component is named '" + brask_contracts::visible(settings.name) +
                             "' already: " + id.to_string());
    }
  }
  std::optional<ComponentId> depends_on;
  if (settings.depends_on) {
    auto id = resolve_component(state, *settings.depends_on);
    if (!id) return std::unexpected(id.error());
    depends_on = *id;
  }
  return change_of(velkin_subcommands::handle(velkin_subcommands::ComponentAdd{settings.name, settings.kind, depends_on}, now, state));
}

EditResult send_beat(VigilState& state, const Settings& settings, const Timestamp& now) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  return change_of(velkin_subcommands::handle(velkin_subcommands::Beat{*id, settings.beat_status, settings.sequence}, now, state));
}

EditResult open_incident(VigilState& state, const Settings& settings, const Timestamp& now) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  return change_of(velkin_subcommands::handle(velkin_subcommands::IncidentOpen{*id}, now, state));
}

EditResult move_incident(VigilState& state, const Settings& settings, const Timestamp& now) {
  const auto id = resolve_incident(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  return change_of(velkin_subcommands::handle(velkin_subcommands::IncidentMove{*id, settings.incident_to}, now, state));
}

}  // namespace velkin
