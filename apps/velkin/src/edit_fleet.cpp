// velkinctl's adding and incident commands in velkin: the references resolved, then velkinctl's
// own handlers run on the document, so that both programs do the same to a fleet.
#include "brask_contracts/visible_text.hpp"
#include "velkin_contracts/details_json.hpp"
#include "edits.hpp"
#include "references.hpp"
#include "velkin_subcommands/handlers.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

// The handler's JSON is either a ready Value or a function that builds one, and this calls it
// here. A result that is not an object is wrapped as {"result": ...}, so that callers can always
// add members.
EditResult change_of(velkin_subcommands::HandlerResult result) {
  if (!result) return std::unexpected(std::move(result).error());
  const auto* value = std::get_if<Value>(&result->json);
  Value json = value ? *value : std::get<std::function<Value()>>(result->json)();
  const auto* object = std::get_if<Value::Object>(&json.variant());
  return Change{{std::move(result->text)}, object ? *object : Value::Object{{"result", std::move(json)}}};
}

}  // namespace

// The name, the dependency and the details are all checked before the handler runs. The details go
// into a fresh ComponentDetails, so any refusal happens before anything is added.
EditResult add_component(VigilState& state, FleetDetails& details, const Settings& settings, const Timestamp& now) {
  if (auto free = name_is_free(state, settings.name); !free) return std::unexpected(free.error());
  std::optional<ComponentId> depends_on;
  if (settings.depends_on) {
    auto id = resolve_component(state, *settings.depends_on);
    if (!id) return std::unexpected(id.error());
    depends_on = *id;
  }
  ComponentDetails told;
  auto said = apply_details(told, settings);
  if (!said) return std::unexpected(said.error());
  const std::size_t before = state.components.size();
  auto change = change_of(velkin_subcommands::handle(
      velkin_subcommands::ComponentAdd{settings.name, text_form_or_as_typed<ComponentType>(settings.kind), depends_on}, now,
      state));
  // An unchanged component count means the handler added nothing, so its own change is returned as
  // it is, without the details.
  if (!change || state.components.size() == before) return change;
  // Relies on the handler's JSON holding "component" and "source" as strings; at() and std::get
  // throw otherwise.
  const auto text_of = [&](const char* member) { return std::get<std::string>(change->json.at(member).variant()); };
  const ComponentId id = *ComponentId::from_str(text_of("component"));
  change->lines = {"added " + named(state, id) + ": component " + id.to_string() + ", source " + text_of("source")};
  for (const std::string& phrase : *said) change->lines.front() += ", " + phrase;
  change->json.emplace("name", settings.name);
  // Only non-empty details are stored, as set_details also keeps empty entries out.
  if (!told.empty()) {
    change->json.emplace("details", details_json(told));
    details[id] = std::move(told);
  }
  return change;
}

EditResult send_beat(VigilState& state, const Settings& settings, const Timestamp& now) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  // The status is passed on in its text form, or as typed when it has none, and the handler judges
  // it.
  const std::string status = text_form_or_as_typed<ComponentStatus>(settings.beat_status);
  auto change = change_of(velkin_subcommands::handle(velkin_subcommands::Beat{*id, status, settings.sequence}, now, state));
  if (!change) return change;
  // Replaces the handler's text with a line that names the component.
  change->lines = {"beat accepted \xE2\x80\x94 " + named(state, *id) + " is " + status};
  change->json.emplace("name", state.components.at(*id).name);
  return change;
}

EditResult open_incident(VigilState& state, const Settings& settings, const Timestamp& now) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  return change_of(velkin_subcommands::handle(velkin_subcommands::IncidentOpen{*id}, now, state));
}

EditResult move_incident(VigilState& state, const Settings& settings, const Timestamp& now) {
  const auto id = resolve_incident(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  return change_of(velkin_subcommands::handle(
      velkin_subcommands::IncidentMove{*id, text_form_or_as_typed<IncidentStatus>(settings.incident_to)}, now, state));
}

}  // namespace velkin
