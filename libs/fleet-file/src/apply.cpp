/*
 * Brings a state in line with a parsed fleet file, and writes a fleet back from a state. `match`
 * pairs each component of the file with one in the state, first by id and then by name among those
 * not yet taken; `apply_fleet` then removes or leaves the unmatched ones, registers the new ones,
 * and follows kind, dependencies, pace, rules and details for each component. The steps it takes
 * are collected as phrases in a FleetPlan. Rule edits are collected in RuleEdits and applied by
 * its `finish` only after every component is done, because they are kept as positions in
 * `state.rules`. `fleet_of` goes the other way, writing every component with its id so the result
 * reads back through `parse_fleet`.
 */
#include "velkin_fleet_file/apply.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "brask_contracts/visible_text.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/edits.hpp"
#include "velkin_subcommands/handlers.hpp"

namespace velkin_fleet_file {

using namespace velkin_contracts;
using brask_contracts::visible;

namespace {

// Which component of the state each component of the file is, and those it does not name.
struct Matching {
  // One slot per component of the file, in file order; an empty slot means the component is new to
  // the state.
  std::vector<std::optional<ComponentId>> of;
  // State components that no component of the file takes, in the state's iteration order.
  std::vector<ComponentId> unnamed;
};

// A file id found in the state always wins. A file id not in the state leaves its component
// unmatched (it is registered with that id later) and never falls back to the name. Only
// components without an id are matched by name.
std::expected<Matching, std::string> match(const VigilState& state, const DeclaredFleet& fleet) {
  Matching out;
  out.of.resize(fleet.components.size());
  std::set<ComponentId> claimed;
  for (std::size_t i = 0; i < fleet.components.size(); ++i) {
    const auto& id = fleet.components[i].id;
    if (id && state.components.contains(*id)) {
      out.of[i] = *id;
      claimed.insert(*id);
    }
  }
  // Names are looked up only among components not taken by id, so a state component claimed by one
  // entry's id is never also matched by another entry's name.
  std::multimap<std::string_view, ComponentId> by_name;
  for (const auto& [id, component] : state.components) {
    if (!claimed.contains(id)) by_name.emplace(component.name, id);
  }
  for (std::size_t i = 0; i < fleet.components.size(); ++i) {
    const DeclaredComponent& declared = fleet.components[i];
    if (declared.id) continue;
    const auto [first, last] = by_name.equal_range(declared.name);
    if (first == last) continue;
    // Two unclaimed state components share this name, so the file cannot tell which is meant; the
    // error names the first two found.
    if (std::next(first) != last) {
      return std::unexpected("two components are named '" + visible(declared.name) + "' (" + first->second.to_string() +
                             ", " + std::next(first)->second.to_string() + "): give the one meant at line " +
                             std::to_string(declared.line) + " its id");
    }
    out.of[i] = first->second;
    claimed.insert(first->second);
  }
  for (const auto& [id, component] : state.components) {
    if (!claimed.contains(id)) out.unnamed.push_back(id);
  }
  return out;
}

std::string pace(std::int64_t interval, std::int64_t grace) {
  return "every " + std::to_string(interval) + "s, grace " + std::to_string(grace) + "s";
}

std::string tuning(const AlertRule& rule) {
  return std::string(to_text(rule.severity)) + ", cooldown " + std::to_string(rule.cooldown_seconds) + "s" +
         (rule.enabled ? "" : ", disabled");
}

std::string rule_named(ComponentStatus trigger) { return "rule at " + std::string(to_text(trigger)); }

// Joins the names of the given ids with ", ", showing the bare id for any that is not in the
// state.
std::string listed(const VigilState& state, const std::vector<ComponentId>& ids) {
  std::string out;
  for (const ComponentId& id : ids) {
    const auto it = state.components.find(id);
    out += (out.empty() ? "" : ", ") + (it == state.components.end() ? id.to_string() : visible(it->second.name));
  }
  return out;
}

// For example counted(1, "rule") gives "1 rule" and counted(0, "rule") gives "0 rules".
std::string counted(std::size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The rules of the state as the file leaves them: those it drops marked, those it adds apart, so
// that the list is made again once, whatever the fleet's size.
struct RuleEdits {
  // Positions index `state.rules` as it stood when this was built, so no rule may be added or
  // removed before `finish`.
  std::map<ComponentId, std::vector<std::size_t>> of;  // each component's rules, by position
  std::vector<bool> dropped;
  std::vector<AlertRule> added;

  // Groups the rule positions by component in one pass, keeping each component's rules in state
  // order.
  explicit RuleEdits(const VigilState& state) : dropped(state.rules.size(), false) {
    for (std::size_t r = 0; r < state.rules.size(); ++r) of[state.rules[r].component_id].push_back(r);
  }
  // Rebuilds the list once: surviving rules keep their order and added rules come after all of
  // them.
  void finish(VigilState& state) {
    std::vector<AlertRule> rules;
    for (std::size_t r = 0; r < state.rules.size(); ++r) {
      if (!dropped[r]) rules.push_back(std::move(state.rules[r]));
    }
    for (AlertRule& rule : added) rules.push_back(std::move(rule));
    state.rules = std::move(rules);
  }
};

// Makes the component's rules those of the file: each rule of the file is the first rule of the
// component with its trigger that no rule before it took; the component's other rules go.
void follow_rules(VigilState& state, RuleEdits& edits, const ComponentId& id, const std::vector<DeclaredRule>& wanted,
                  bool fresh, std::vector<std::string>& phrases, bool& changed) {
  // A component with no rules yet (or a fresh one) gets an empty list, so every declared rule is
  // added.
  const auto listed = edits.of.find(id);
  const std::vector<std::size_t> none;
  const std::vector<std::size_t>& positions = listed == edits.of.end() ? none : listed->second;
  std::vector<bool> kept(positions.size(), false);
  // Example: the state has degraded A, degraded B and major_outage C, and the file asks for
  // degraded twice. The first match takes A, the second takes B, and C is marked dropped. A third
  // degraded in the file would be added as a new rule.
  for (const DeclaredRule& declared : wanted) {
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < positions.size() && !found; ++k) {
      if (!kept[k] && state.rules[positions[k]].trigger_at == declared.trigger) found = k;
    }
    if (!found) {
      AlertRule rule = velkin_engine::new_rule(id);
      rule.trigger_at = declared.trigger;
      rule.severity = declared.severity;
      rule.cooldown_seconds = declared.cooldown_seconds;
      rule.enabled = declared.enabled;
      phrases.push_back(rule_named(declared.trigger) + (fresh ? " (" : " added (") + tuning(rule) + ")");
      edits.added.push_back(std::move(rule));
      changed = true;
      continue;
    }
    kept[*found] = true;
    AlertRule& rule = state.rules[positions[*found]];
    // Captured before the update so the phrase can show the old tuning next to the new one.
    const std::string was = tuning(rule);
    if (rule.severity == declared.severity && rule.cooldown_seconds == declared.cooldown_seconds && rule.enabled == declared.enabled) {
      continue;
    }
    rule.severity = declared.severity;
    rule.cooldown_seconds = declared.cooldown_seconds;
    rule.enabled = declared.enabled;
    phrases.push_back(rule_named(declared.trigger) + ": " + tuning(rule) + " (was " + was + ")");
    changed = true;
  }
  // Rules of this component that no declared rule took are only marked here; `finish` removes them
  // from the list.
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (kept[k]) continue;
    edits.dropped[positions[k]] = true;
    phrases.push_back(rule_named(state.rules[positions[k]].trigger_at) + " removed (the alerts it fired stay)");
    changed = true;
  }
}

// Makes the details what the file gives of them.
void follow_details(ComponentDetails& entry, const DeclaredComponent& declared, std::vector<std::string>& phrases) {
  // A given label map replaces the whole set: keys it lacks are reported as removed, new or
  // changed values as set, and `{}` clears every label.
  if (declared.labels) {
    for (const auto& [key, value] : entry.labels) {
      if (!declared.labels->contains(key)) phrases.push_back("no label " + visible(key));
    }
    for (const auto& [key, value] : *declared.labels) {
      const auto it = entry.labels.find(key);
      if (it == entry.labels.end() || it->second != value) phrases.push_back("label " + visible(key) + "=" + visible(value));
    }
    entry.labels = *declared.labels;
  }
  for (const auto& [given, field, what] : {std::tuple{&declared.owner, &entry.owner, "owner"},
                                           {&declared.description, &entry.description, "description"},
                                           {&declared.display_name, &entry.display_name, "display name"}}) {
    // Skipped when the file leaves the key out or gives the value already held. An empty text
    // means none and is reported as "no owner" and so on.
    if (!*given || **given == *field) continue;
    *field = **given;
    phrases.push_back(field->empty() ? std::string("no ") + what : std::string(what) + " " + visible(*field));
  }
  // The outer optional says whether the file gave `slo`; the inner one, when empty, clears the
  // target.
  if (declared.slo && *declared.slo != entry.slo) {
    entry.slo = *declared.slo;
    phrases.push_back(entry.slo ? "availability target " + slo_text(*entry.slo) + "%" : "no availability target");
  }
}

}  // namespace

// When matching fails (an ambiguous name), this reports no unnamed components rather than the
// error.
std::vector<ComponentId> unnamed_components(const VigilState& state, const DeclaredFleet& fleet) {
  auto matched = match(state, fleet);
  return matched ? matched->unnamed : std::vector<ComponentId>{};
}

// Errors can return after earlier steps have already changed `state` and `details`, such as a
// removal, a registration, or a dependency that fails to resolve late in the loop.
std::expected<FleetPlan, std::string> apply_fleet(VigilState& state, FleetDetails& details, const DeclaredFleet& fleet,
                                                  bool prune, const Timestamp& now) {
  auto matched = match(state, fleet);
  if (!matched) return std::unexpected(matched.error());
  // Names of the file, so that an unmatched state component sharing one of them is reported
  // instead of silently left next to a new component of that name.
  std::set<std::string_view> names;
  for (const DeclaredComponent& declared : fleet.components) names.insert(declared.name);
  FleetPlan plan;
  for (const ComponentId& id : matched->unnamed) {
    const std::string name = state.components.at(id).name;
    if (!prune) {
      if (names.contains(name)) {
        return std::unexpected("the file names '" + visible(name) + "', the name of " + id.to_string() +
                               ", which it does not mean: give that component's id, or --prune removes it");
      }
      plan.left.push_back({id, name, {"not in the file, left as it is (--prune removes it)"}});
      continue;
    }
    // With prune, each unmatched component goes together with its sources, rules and scheduled
    // windows; the incidents the removal cancels are listed in the plan.
    const velkin_engine::Removal removal = velkin_engine::remove_component(state, id, now);
    std::vector<std::string> phrases{"with " + counted(removal.sources, "source") + ", " + counted(removal.rules, "rule") +
                                     ", " + counted(removal.windows, "window") + " to come"};
    for (const IncidentId& incident : removal.cancelled) phrases.push_back("incident " + incident.to_string() + " cancelled");
    details.erase(id);
    plan.removed.push_back({id, name, std::move(phrases)});
    plan.state_changed = true;
  }
  // Every component of the file, added where it is new, before dependencies name them.
  std::vector<ComponentId> ids;
  // Registration runs for every new component before any dependency is resolved, so `ids` holds
  // every file position's state id by the loop below.
  for (std::size_t i = 0; i < fleet.components.size(); ++i) {
    const DeclaredComponent& declared = fleet.components[i];
    if (matched->of[i]) {
      ids.push_back(*matched->of[i]);
      continue;
    }
    // A new component without a kind is registered as an API component.
    const velkin_subcommands::ComponentAdd args{declared.name, std::string(to_text(declared.kind.value_or(ComponentType::Api))), {}};
    auto registered = velkin_subcommands::register_component(args, now, state, declared.id);
    if (!registered) return std::unexpected(registered.error());
    ids.push_back(registered->component);
    plan.state_changed = true;
  }
  // Built from the same file order as `ids`, so a position found by the index picks the matching
  // entry of `ids`.
  const FleetIndex index(fleet);
  // Where each component's sources and rules are, found once.
  std::map<ComponentId, std::vector<HeartbeatSource*>> sources_of;
  // Built after removals and registrations, so it reflects the sources the state holds for the
  // rest of this pass.
  for (auto& [source_id, source] : state.sources) sources_of[source.component_id].push_back(&source);
  // Built after removals and registrations, for the same reason; its positions hold until `finish`
  // below.
  RuleEdits rule_edits(state);
  std::vector<std::pair<ComponentId, ComponentId>> new_dependencies;
  for (std::size_t i = 0; i < fleet.components.size(); ++i) {
    const DeclaredComponent& declared = fleet.components[i];
    const ComponentId& id = ids[i];
    // A component is fresh when `match` left its slot empty, that is, when it was registered in
    // this call.
    const bool fresh = !matched->of[i];
    VigilComponent& component = state.components.at(id);
    std::vector<std::string> phrases;
    bool changed = fresh;
    if (fresh) phrases.push_back(std::string(to_text(component.component_type)));
    if (component.name != declared.name) {
      phrases.push_back("renamed from " + visible(component.name));
      component.name = declared.name;
      changed = true;
    }
    if (!fresh && declared.kind && component.component_type != *declared.kind) {
      phrases.push_back("kind " + std::string(to_text(*declared.kind)) + " (was " +
                        std::string(to_text(component.component_type)) + ")");
      component.component_type = *declared.kind;
      changed = true;
    }
    // Both ranges are sorted sets, as `set_difference` needs. Example: the state has {a, b} and
    // the file wants {b, c}, so gained is {c} and lost is {a}.
    if (declared.depends_on) {
      std::set<ComponentId> wanted;
      for (const std::string& reference : *declared.depends_on) {
        const auto found = index.find(reference);
        if (!found) return std::unexpected(found.error());
        // Only gained edges are kept for the cycle check, since edges already held were there
        // before this run.
        wanted.insert(ids[*found]);
      }
      std::vector<ComponentId> gained, lost;
      std::set_difference(wanted.begin(), wanted.end(), component.dependencies.begin(), component.dependencies.end(),
                          std::back_inserter(gained));
      std::set_difference(component.dependencies.begin(), component.dependencies.end(), wanted.begin(), wanted.end(),
                          std::back_inserter(lost));
      if (!gained.empty()) phrases.push_back((fresh ? "depends on " : "now depends on ") + listed(state, gained));
      if (!lost.empty()) phrases.push_back("no longer depends on " + listed(state, lost));
      for (const ComponentId& dependency : gained) new_dependencies.emplace_back(id, dependency);
      changed = changed || !gained.empty() || !lost.empty();
      component.dependencies = std::move(wanted);
    }
    // Every source of the component gets the declared pace. `was` keeps the old pace of the last
    // source that differed, and stays empty when none differed or the component has no sources.
    if (declared.source) {
      std::optional<std::string> was;
      for (HeartbeatSource* source : sources_of[id]) {
        if (source->expected_interval_seconds == declared.source->interval_seconds &&
            source->grace_period_seconds == declared.source->grace_seconds) {
          continue;
        }
        was = pace(source->expected_interval_seconds, source->grace_period_seconds);
        source->expected_interval_seconds = declared.source->interval_seconds;
        source->grace_period_seconds = declared.source->grace_seconds;
      }
      if (was) {
        phrases.push_back(pace(declared.source->interval_seconds, declared.source->grace_seconds) +
                          (fresh ? "" : " (was " + *was + ")"));
        changed = true;
      }
    }
    if (declared.rules) follow_rules(state, rule_edits, id, *declared.rules, fresh, phrases, changed);
    plan.state_changed = plan.state_changed || changed;
    const auto it = details.find(id);
    // Details are edited on a copy; an entry left empty is erased so that no blank entry stays in
    // `details`.
    ComponentDetails entry = it == details.end() ? ComponentDetails{} : it->second;
    follow_details(entry, declared, phrases);
    if (entry.empty()) {
      details.erase(id);
    } else {
      details[id] = std::move(entry);
    }
    // A fresh component is always listed in the plan, even with no phrases; an existing one only
    // when something changed.
    if (fresh) {
      plan.added.push_back({id, declared.name, std::move(phrases)});
    } else if (!phrases.empty()) {
      plan.changed.push_back({id, declared.name, std::move(phrases)});
    }
  }
  // Must run after the loop: before it, rule positions from every component's `follow_rules` still
  // point into the unchanged list.
  rule_edits.finish(state);
  // The model allows a cycle; while one of its members fails, it degrades the others.
  std::set<std::set<ComponentId>> cycles;
  // A non-empty path from the new dependency back to its dependent is treated as a cycle. Cycles
  // with the same member set are reported once, shown as the dependent followed by the path.
  for (const auto& [from, to] : new_dependencies) {
    const std::vector<ComponentId> path = velkin_engine::dependency_path(state, to, from);
    if (path.empty() || !cycles.insert(std::set<ComponentId>(path.begin(), path.end())).second) continue;
    std::string shown = visible(state.components.at(from).name);
    for (const ComponentId& step : path) shown += " -> " + visible(state.components.at(step).name);
    plan.cycles.push_back(std::move(shown));
  }
  return plan;
}

// Every component is written with its id, kind, dependencies and rules, always given and possibly
// empty, so applying the result leaves nothing to chance. Labels, owner, description, display name
// and target are written only when set.
DeclaredFleet fleet_of(const VigilState& state, const FleetDetails& details) {
  std::map<ComponentId, const HeartbeatSource*> first_source;
  // `emplace` keeps the first source met for each component; the pace written is that source's.
  for (const auto& [source_id, source] : state.sources) first_source.emplace(source.component_id, &source);
  std::map<ComponentId, std::vector<DeclaredRule>> rules_of;
  for (const AlertRule& rule : state.rules) {
    rules_of[rule.component_id].push_back({rule.trigger_at, rule.severity, rule.cooldown_seconds, rule.enabled});
  }
  // A dependency is written by its name when that name is unique in the state and by its id
  // otherwise, which is how FleetIndex resolves references when the file is read back.
  std::map<std::string_view, std::size_t> named;  // how many components have each name
  for (const auto& [id, component] : state.components) ++named[component.name];
  std::vector<const VigilComponent*> components;
  for (const auto& [id, component] : state.components) components.push_back(&component);
  // Ordered by name; components sharing a name keep the state's iteration order.
  std::stable_sort(components.begin(), components.end(),
                   [](const VigilComponent* a, const VigilComponent* b) { return a->name < b->name; });
  DeclaredFleet out;
  for (const VigilComponent* component : components) {
    const ComponentId& id = component->component_id;
    DeclaredComponent declared;
    declared.name = component->name;
    declared.id = id;
    declared.kind = component->component_type;
    std::vector<std::string> dependencies;
    // Dependencies on components that are no longer in the state are left out of the written list.
    for (const ComponentId& dependency : component->dependencies) {
      if (const auto it = state.components.find(dependency); it != state.components.end()) {
        dependencies.push_back(named[it->second.name] == 1 ? it->second.name : dependency.to_string());
      }
    }
    std::sort(dependencies.begin(), dependencies.end());
    declared.depends_on = std::move(dependencies);
    if (const auto source = first_source.find(id); source != first_source.end()) {
      declared.source = DeclaredSource{source->second->expected_interval_seconds, source->second->grace_period_seconds};
    }
    declared.rules = std::move(rules_of[id]);
    if (const ComponentDetails* entry = details_of(details, id)) {
      if (!entry->labels.empty()) declared.labels = entry->labels;
      if (!entry->owner.empty()) declared.owner = entry->owner;
      if (!entry->description.empty()) declared.description = entry->description;
      if (!entry->display_name.empty()) declared.display_name = entry->display_name;
      if (entry->slo) declared.slo = entry->slo;
    }
    out.components.push_back(std::move(declared));
  }
  return out;
}

}  // namespace velkin_fleet_file
