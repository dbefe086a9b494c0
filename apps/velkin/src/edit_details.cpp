// What people say of a component: its labels, owner, description, display name and availability
// target, kept beside the state; and its kind, in the state.
#include "brask_contracts/visible_text.hpp"
#include "edits.hpp"
#include "references.hpp"
#include "velkin_contracts/details_json.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

// Labels are set before unlabels are removed, so a key given to both in one run ends up removed.
// Each option that changes something adds one phrase to the returned list. An empty list means
// nothing was given, or only unlabels of keys that were not there.
std::expected<std::vector<std::string>, std::string> apply_details(ComponentDetails& details, const Settings& settings) {
  std::vector<std::string> said;
  for (const std::string& text : settings.labels) {
    auto label = parse_label(text);
    if (!label) return std::unexpected(label.error());
    said.push_back("label " + brask_contracts::visible(label->first) + "=" + brask_contracts::visible(label->second));
    details.labels[label->first] = label->second;
  }
  for (const std::string& key : settings.unlabels) {
    if (auto checked = check_label_key(key); !checked) return std::unexpected(checked.error());
    // A phrase is added only when the key existed, so unlabelling an absent key says nothing.
    if (details.labels.erase(key) > 0) said.push_back("no label " + key);
  }
  // Pairs each optional text setting with its field and its noun, so that one loop checks, assigns
  // and phrases all three. For example, --owner "" clears the owner and says "no owner".
  const std::pair<const std::optional<std::string>*, std::pair<std::string*, const char*>> texts[] = {
      {&settings.owner, {&details.owner, "owner"}},
      {&settings.description, {&details.description, "description"}},
      {&settings.display_name, {&details.display_name, "display name"}}};
  for (const auto& [given, field] : texts) {
    // Not given leaves the field as it is; given but empty clears it.
    if (!*given) continue;
    const auto& [text, what] = field;
    if (auto checked = check_detail_text(std::string("the ") + what, **given, kDetailTextBytes); !checked) {
      return std::unexpected(checked.error());
    }
    *text = **given;
    said.push_back(text->empty() ? std::string("no ") + what : std::string(what) + " " + brask_contracts::visible(*text));
  }
  if (settings.slo) {
    // An empty --slo drops the target; any other text must parse.
    if (settings.slo->empty()) {
      details.slo.reset();
      said.emplace_back("no availability target");
    } else {
      auto slo = parse_slo(*settings.slo);
      if (!slo) return std::unexpected(slo.error());
      details.slo = *slo;
      said.push_back("availability target " + slo_text(*slo) + "%");
    }
  }
  return said;
}

// details[*id] makes an empty entry when the component had none. It is erased again at the end if
// it is still empty, so the map holds no empty entries. state_changed is false, so run_edit writes
// only the details file.
EditResult set_details(VigilState& state, FleetDetails& details, const Settings& settings, const Timestamp&) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  ComponentDetails& entry = details[*id];
  auto said = apply_details(entry, settings);
  if (!said) return std::unexpected(said.error());
  if (said->empty()) {
    return std::unexpected(std::string("say what to set: --label KEY=VALUE, --unlabel KEY, --owner, --description, "
                                       "--display-name or --slo"));
  }
  Change change;
  std::string line = named(state, *id) + ":";
  // Joins the phrases, for example "orders-db (d0000000): label team=core, no owner".
  for (std::size_t i = 0; i < said->size(); ++i) line += (i == 0 ? " " : ", ") + (*said)[i];
  change.lines.push_back(std::move(line));
  // The JSON is taken before the erase below, because `entry` refers into the map.
  change.json = {{"id", id->to_string()}, {"details", details_json(entry)}};
  if (entry.empty()) details.erase(*id);
  change.state_changed = false;
  return change;
}

EditResult change_kind(VigilState& state, const Settings& settings, const Timestamp&) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  const auto kind = from_any_spelling<ComponentType>(settings.kind);
  if (!kind) return std::unexpected("unknown component kind '" + brask_contracts::visible(settings.kind) + "'");
  VigilComponent& component = state.components.at(*id);
  // std::exchange keeps the old kind for the "(was ...)" part; state_changed keeps its default of
  // true.
  const ComponentType was = std::exchange(component.component_type, *kind);
  return Change{{named(state, *id) + " is a " + std::string(to_text(*kind)) + " (was " + std::string(to_text(was)) + ")"},
                {{"id", id->to_string()}, {"kind", std::string(to_text(*kind))}, {"was", std::string(to_text(was))}}};
}

}  // namespace velkin
