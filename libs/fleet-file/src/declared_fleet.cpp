/*
 * Reads a fleet file's YAML into a DeclaredFleet and writes one back. Reading runs in two passes:
 * `component` checks each entry's keys and values alone, then `check_references` checks ids, names
 * and dependencies across the whole list, going back to the YAML nodes to report where a fault is.
 * Every fault carries a 1-based line and column taken from the node concerned. `fleet_text` emits
 * only the keys a component has set, in forms its own reader accepts, and FleetIndex resolves a
 * dependency reference by unique name first and by id second.
 */
#include "velkin_fleet_file/declared_fleet.hpp"

#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "velkin_command_line/duration.hpp"
#include "velkin_contracts/details.hpp"
#include "velkin_engine/edits.hpp"

namespace velkin_fleet_file {

using namespace velkin_contracts;

namespace {

template <class T>
using Read = std::expected<T, std::string>;

std::string at(const YAML::Mark& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}
std::unexpected<std::string> fail(const YAML::Node& node, const std::string& message) {
  return std::unexpected(message + at(node.Mark()));
}

// The members of a mapping, each key once, every key one of `known`.
Read<std::map<std::string, YAML::Node>> members(const YAML::Node& node, std::string_view what,
                                                const std::set<std::string>& known) {
  // Duplicate keys are caught here by `emplace`, so a key given twice is an error rather than one
  // value hiding the other.
  if (!node.IsMap()) return fail(node, std::string(what) + " is a mapping of keys to values");
  std::map<std::string, YAML::Node> out;
  for (const auto& pair : node) {
    if (!pair.first.IsScalar()) return fail(pair.first, "a key is a word");
    const std::string key = pair.first.Scalar();
    if (!known.contains(key)) {
      std::string listed;
      // The known keys are listed in the set's sorted order, to show what is accepted.
      for (const auto& k : known) listed += (listed.empty() ? "" : ", ") + k;
      return fail(pair.first, "unknown key '" + key + "' in " + std::string(what) + " (one of " + listed + ")");
    }
    if (!out.emplace(key, pair.second).second) return fail(pair.first, "the key '" + key + "' is given twice");
  }
  return out;
}

// A text; a null (`owner:` with nothing after it) is the empty text where `null_is_empty`.
Read<std::string> text(const YAML::Node& node, std::string_view what, bool null_is_empty = false) {
  // Only a null is turned into the empty text; a list or mapping is still an error.
  if (null_is_empty && node.IsNull()) return std::string();
  if (!node.IsScalar()) return fail(node, std::string(what) + " is a text");
  return node.Scalar();
}

template <class E>
Read<E> word(const YAML::Node& node, std::string_view what) {
  auto given = text(node, what);
  if (!given) return std::unexpected(given.error());
  // The text is matched against the enum's spellings; an unknown one gets that enum's own message,
  // placed at the node.
  const auto value = from_any_spelling<E>(*given);
  if (!value) return fail(node, unknown_variant_message<E>(*given));
  return *value;
}

// `least` is 1 for an interval and 0 for a grace or cooldown, and the hint shows "0s" only where
// zero is allowed.
Read<std::int64_t> duration(const YAML::Node& node, std::string_view what, std::int64_t least) {
  auto given = text(node, what);
  if (!given) return std::unexpected(given.error());
  const auto seconds = velkin_command_line::parse_duration(*given);
  if (!seconds || *seconds < least || *seconds > velkin_engine::kLongestPaceSeconds) {
    return fail(node, std::string(what) + " is a duration such as " + (least > 0 ? "" : "0s, ") +
                          "30s, 5m, 1h or 1d, at most 3650d");
  }
  return *seconds;
}

// Reads a member into `field` when the mapping has it; false when it failed (the fault in `fault`).
template <class T, class ReadOne>
bool take(const std::map<std::string, YAML::Node>& given, const char* key, std::optional<T>& field,
          std::string& fault, ReadOne read) {
  // A missing key is no fault and leaves `field` as it was, which is how "left out" stays distinct
  // from "given".
  const auto it = given.find(key);
  if (it == given.end()) return true;
  auto value = read(it->second);
  if (!value) {
    fault = std::move(value).error();
    return false;
  }
  field = std::move(*value);
  return true;
}

Read<DeclaredRule> rule(const YAML::Node& node) {
  auto given = members(node, "a rule", {"trigger", "severity", "cooldown", "enabled"});
  if (!given) return std::unexpected(given.error());
  DeclaredRule out;
  std::string fault;
  std::optional<ComponentStatus> trigger;
  std::optional<IncidentSeverity> severity;
  std::optional<std::int64_t> cooldown;
  std::optional<bool> enabled;
  // The chain stops at the first member that fails, leaving its message in `fault`.
  if (!take(*given, "trigger", trigger, fault, [](const YAML::Node& n) { return word<ComponentStatus>(n, "a trigger"); }) ||
      !take(*given, "severity", severity, fault, [](const YAML::Node& n) { return word<IncidentSeverity>(n, "a severity"); }) ||
      !take(*given, "cooldown", cooldown, fault, [](const YAML::Node& n) { return duration(n, "a cooldown", 0); }) ||
      !take(*given, "enabled", enabled, fault, [](const YAML::Node& n) -> Read<bool> {
        if (n.IsScalar() && (n.Scalar() == "true" || n.Scalar() == "false")) return n.Scalar() == "true";
        return fail(n, "enabled is true or false");
      })) {
    return std::unexpected(fault);
  }
  if (!trigger) return fail(node, "a rule needs a trigger: degraded, partial_outage or major_outage");
  // Relies on the order of the statuses: anything after major_outage is refused, since a rule
  // there never fires.
  if (*trigger > ComponentStatus::MajorOutage) {
    return fail(given->at("trigger"), "a rule at " + std::string(to_text(*trigger)) +
                                          " would never fire: only degraded, partial_outage and major_outage fire");
  }
  out.trigger = *trigger;
  // Keys left out of a rule take DeclaredRule's defaults; the trigger has none and is required
  // above.
  out.severity = severity.value_or(out.severity);
  out.cooldown_seconds = cooldown.value_or(out.cooldown_seconds);
  out.enabled = enabled.value_or(true);
  return out;
}

Read<std::vector<DeclaredRule>> rules(const YAML::Node& node) {
  if (!node.IsSequence()) return fail(node, "rules is a list of rules");
  std::vector<DeclaredRule> out;
  for (const YAML::Node& item : node) {
    auto one = rule(item);
    if (!one) return std::unexpected(one.error());
    out.push_back(*one);
  }
  return out;
}

Read<DeclaredSource> source(const YAML::Node& node) {
  auto given = members(node, "source", {"interval", "grace"});
  if (!given) return std::unexpected(given.error());
  DeclaredSource out;
  std::string fault;
  std::optional<std::int64_t> interval, grace;
  if (!take(*given, "interval", interval, fault, [](const YAML::Node& n) { return duration(n, "an interval", 1); }) ||
      !take(*given, "grace", grace, fault, [](const YAML::Node& n) { return duration(n, "a grace", 0); })) {
    return std::unexpected(fault);
  }
  out.interval_seconds = interval.value_or(out.interval_seconds);
  out.grace_seconds = grace.value_or(out.grace_seconds);
  return out;
}

Read<std::map<std::string, std::string>> labels(const YAML::Node& node) {
  // `labels:` with nothing after it reads as an empty map, so it clears every label just as `{}`
  // does.
  if (node.IsNull()) return std::map<std::string, std::string>{};
  if (!node.IsMap()) return fail(node, "labels is a mapping of keys to values");
  std::map<std::string, std::string> out;
  for (const auto& pair : node) {
    auto key = text(pair.first, "a label's key");
    if (!key) return std::unexpected(key.error());
    auto value = text(pair.second, "a label's value", true);
    if (!value) return std::unexpected(value.error());
    // Checked before joining: `parse_label` receives "key=value", and an '=' inside the key would
    // split it in the wrong place.
    if (key->find('=') != std::string::npos) return fail(pair.first, "a label's key has no '='");
    auto label = parse_label(*key + "=" + *value);
    if (!label) return fail(pair.first, label.error());
    // Duplicates are judged on the key `parse_label` returns, not on the raw YAML key.
    if (!out.emplace(label->first, label->second).second) return fail(pair.first, "the label '" + *key + "' is given twice");
  }
  return out;
}

Read<std::vector<std::string>> names(const YAML::Node& node) {
  // `depends_on:` with nothing after it reads as an empty list, which removes every dependency.
  if (node.IsNull()) return std::vector<std::string>{};
  if (!node.IsSequence()) return fail(node, "depends_on is a list of names");
  std::vector<std::string> out;
  for (const YAML::Node& item : node) {
    auto name = text(item, "a dependency");
    if (!name) return std::unexpected(name.error());
    out.push_back(*name);
  }
  return out;
}

Read<DeclaredComponent> component(const YAML::Node& node) {
  auto given = members(node, "a component",
                       {"name", "id", "kind", "depends_on", "source", "rules", "labels", "owner", "description",
                        "display_name", "slo"});
  if (!given) return std::unexpected(given.error());
  DeclaredComponent out;
  // Kept 1-based so later messages, such as a name given twice, can point back at this entry.
  out.line = static_cast<std::size_t>(node.Mark().line + 1);
  std::optional<std::string> name;
  std::string fault;
  // Builds a reader for one detail text. Null reads as "", meaning none, and the text is checked
  // against the detail limit under its own name.
  const auto detail = [](const char* what) {
    return [what](const YAML::Node& n) -> Read<std::string> {
      auto value = text(n, what, true);
      if (!value) return value;
      if (auto checked = check_detail_text(what, *value, kDetailTextBytes); !checked) return fail(n, checked.error());
      return value;
    };
  };
  if (!take(*given, "name", name, fault, [](const YAML::Node& n) { return text(n, "a name"); }) ||
      !take(*given, "id", out.id, fault, [](const YAML::Node& n) -> Read<ComponentId> {
        auto given_id = text(n, "an id");
        if (!given_id) return std::unexpected(given_id.error());
        auto id = ComponentId::from_str(*given_id);
        if (!id) return fail(n, "not a component id: '" + *given_id + "'");
        return *id;
      }) ||
      !take(*given, "kind", out.kind, fault, [](const YAML::Node& n) { return word<ComponentType>(n, "a kind"); }) ||
      !take(*given, "depends_on", out.depends_on, fault, names) ||
      !take(*given, "source", out.source, fault, source) || !take(*given, "rules", out.rules, fault, rules) ||
      !take(*given, "labels", out.labels, fault, labels) || !take(*given, "owner", out.owner, fault, detail("the owner")) ||
      !take(*given, "description", out.description, fault, detail("the description")) ||
      !take(*given, "display_name", out.display_name, fault, detail("the display name")) ||
      !take(*given, "slo", out.slo, fault, [](const YAML::Node& n) -> Read<std::optional<double>> {
        auto value = text(n, "an availability target", true);
        if (!value) return std::unexpected(value.error());
        // `slo:` left empty or null gives an inner none, which clears the target rather than
        // leaving it.
        if (value->empty()) return std::optional<double>();
        auto slo = parse_slo(*value);
        if (!slo) return fail(n, slo.error());
        return std::optional<double>(*slo);
      })) {
    return std::unexpected(fault);
  }
  // A name is required even when an id is given, and an empty name counts as none.
  if (!name || name->empty()) return fail(node, "a component needs a name");
  out.name = std::move(*name);
  return out;
}

// Ids once each, a name twice only where each gives its id; dependencies on one component of the
// file each, never on itself, none twice.
std::expected<void, std::string> check_references(const DeclaredFleet& fleet, const YAML::Node& listed) {
  std::map<std::string, std::size_t> first_named;
  std::map<ComponentId, std::size_t> first_id;
  for (std::size_t i = 0; i < fleet.components.size(); ++i) {
    const DeclaredComponent& c = fleet.components[i];
    if (c.id) {
      // Errors are placed at the YAML node of the offending entry's key, found again by its
      // position in the list.
      if (const auto [it, fresh] = first_id.emplace(*c.id, i); !fresh) {
        return fail(listed[i]["id"], "the id " + c.id->to_string() + " is given twice (first at line " +
                                         std::to_string(fleet.components[it->second].line) + ")");
      }
    }
    // A second entry with a name already seen is accepted only when both it and the first entry of
    // that name give ids; each later entry is compared with the first one only.
    if (const auto [it, fresh] = first_named.emplace(c.name, i); !fresh && !(c.id && fleet.components[it->second].id)) {
      return fail(listed[i]["name"], "the name '" + c.name + "' is given twice (first at line " +
                                         std::to_string(fleet.components[it->second].line) +
                                         "): two components of one name each need their id");
    }
  }
  const FleetIndex index(fleet);
  for (std::size_t i = 0; i < fleet.components.size(); ++i) {
    const DeclaredComponent& c = fleet.components[i];
    if (!c.depends_on) continue;
    std::set<std::size_t> seen;
    for (std::size_t d = 0; d < c.depends_on->size(); ++d) {
      const std::string& dependency = (*c.depends_on)[d];
      const YAML::Node place = listed[i]["depends_on"][d];
      // References are resolved the way `apply_fleet` resolves them, so that step cannot fail on a
      // reference accepted here. Duplicates are judged after resolution, so naming a component
      // once by name and once by id counts as twice.
      const auto found = index.find(dependency);
      if (!found) return fail(place, found.error());
      if (*found == i) return fail(place, "'" + c.name + "' cannot depend on itself");
      if (!seen.insert(*found).second) return fail(place, "'" + dependency + "' is listed twice");
    }
  }
  return {};
}

Read<DeclaredFleet> fleet(const YAML::Node& root) {
  // An empty document loads as null and gets its own message.
  if (root.IsNull()) return fail(root, "a fleet file is a mapping with the key components");
  auto given = members(root, "the fleet file", {"components"});
  if (!given) return std::unexpected(given.error());
  DeclaredFleet out;
  const auto it = given->find("components");
  if (it == given->end()) return fail(root, "a fleet file lists its components under the key components");
  const YAML::Node& listed = it->second;
  // `components:` with nothing after it is a fleet with no components, and there are no references
  // to check.
  if (listed.IsNull()) return out;
  if (!listed.IsSequence()) return fail(listed, "components is a list of components");
  for (const YAML::Node& item : listed) {
    auto one = component(item);
    if (!one) return std::unexpected(one.error());
    out.components.push_back(std::move(*one));
  }
  if (auto checked = check_references(out, listed); !checked) return std::unexpected(checked.error());
  return out;
}

// "90s", "5m", "1h", "2d": the largest unit that says it exactly.
std::string duration_text(std::int64_t seconds) {
  // 0 skips every unit and falls through to "0s", not "0d". Example: 90 is not a whole number of
  // minutes, so it becomes "90s".
  for (const auto& [unit, letter] : {std::pair{86400, 'd'}, {3600, 'h'}, {60, 'm'}}) {
    if (seconds > 0 && seconds % unit == 0) return std::to_string(seconds / unit) + letter;
  }
  return std::to_string(seconds) + "s";
}

}  // namespace

FleetIndex::FleetIndex(const DeclaredFleet& fleet) {
  for (std::size_t i = 0; i < fleet.components.size(); ++i) {
    by_name_.emplace(fleet.components[i].name, i);
    if (fleet.components[i].id) by_id_.emplace(*fleet.components[i].id, i);
  }
}

// A unique name wins even when the reference is also a valid id. A name shared by several
// components is an error before any id lookup, so such components are reached only through their
// ids.
std::expected<std::size_t, std::string> FleetIndex::find(const std::string& reference) const {
  const auto [first, last] = by_name_.equal_range(reference);
  if (first != last && std::next(first) == last) return first->second;
  if (first != last) {
    return std::unexpected("'" + reference + "' names " + std::to_string(std::distance(first, last)) +
                           " components of the file: give the one meant by its id");
  }
  if (const auto id = ComponentId::from_str(reference)) {
    if (const auto it = by_id_.find(*id); it != by_id_.end()) return it->second;
  }
  return std::unexpected("no component of the file is named '" + reference + "'");
}

std::expected<DeclaredFleet, std::string> parse_fleet(std::string_view text) {
  try {
    // yaml-cpp reports malformed text by throwing; the catch turns that into the same "at line L
    // column C" form as the other faults.
    return fleet(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return std::unexpected(e.msg + at(e.mark));
  }
}

std::string fleet_text(const DeclaredFleet& fleet) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "components" << YAML::Value << YAML::BeginSeq;
  for (const DeclaredComponent& c : fleet.components) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << c.name;
    if (c.id) out << YAML::Key << "id" << YAML::Value << c.id->to_string();
    if (c.kind) out << YAML::Key << "kind" << YAML::Value << std::string(to_text(*c.kind));
    if (c.depends_on) {
      out << YAML::Key << "depends_on" << YAML::Value << YAML::Flow << YAML::BeginSeq;
      for (const std::string& name : *c.depends_on) out << name;
      out << YAML::EndSeq;
    }
    if (c.source) {
      out << YAML::Key << "source" << YAML::Value << YAML::Flow << YAML::BeginMap << YAML::Key << "interval"
          << YAML::Value << duration_text(c.source->interval_seconds) << YAML::Key << "grace" << YAML::Value
          << duration_text(c.source->grace_seconds) << YAML::EndMap;
    }
    if (c.labels) {
      out << YAML::Key << "labels" << YAML::Value << YAML::BeginMap;
      for (const auto& [key, value] : *c.labels) out << YAML::Key << key << YAML::Value << value;
      out << YAML::EndMap;
    }
    // Detail texts are written as held, "" included; `text` with `null_is_empty` reads them back
    // the same way.
    for (const auto& [key, value] : {std::pair{"owner", &c.owner}, {"description", &c.description}, {"display_name", &c.display_name}}) {
      if (*value) out << YAML::Key << key << YAML::Value << **value;
    }
    // An inner none is written as an empty text, which the `slo` reader turns back into no target.
    if (c.slo) out << YAML::Key << "slo" << YAML::Value << (*c.slo ? slo_text(**c.slo) : std::string());
    if (c.rules) {
      out << YAML::Key << "rules" << YAML::Value;
      // An empty rule list is written in flow style so the key still appears with a visible empty
      // list, and reading it back removes every rule.
      if (c.rules->empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const DeclaredRule& r : *c.rules) {
        out << YAML::Flow << YAML::BeginMap << YAML::Key << "trigger" << YAML::Value << std::string(to_text(r.trigger))
            << YAML::Key << "severity" << YAML::Value << std::string(to_text(r.severity)) << YAML::Key << "cooldown"
            << YAML::Value << duration_text(r.cooldown_seconds);
        // `enabled` is written only when false, since a rule read without it is enabled.
        if (!r.enabled) out << YAML::Key << "enabled" << YAML::Value << false;
        out << YAML::EndMap;
      }
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  // The emitter's text has no final newline, so one is added.
  return std::string(out.c_str()) + "\n";
}

}  // namespace velkin_fleet_file
