// Edits of components: remove, rename, dependencies, the pace of their sources, their sequence.
#include <algorithm>
#include <set>

#include "brask_contracts/visible_text.hpp"
#include "edits.hpp"
#include "references.hpp"
#include "velkin_engine/edits.hpp"
#include "velkin_engine/sources.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

std::string counted(std::size_t n, const std::string& what) {
  // counted(1, "rule") gives "1 rule" and counted(0, "rule") gives "0 rules".
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string names_of(const VigilState& state, const std::vector<ComponentId>& ids) {
  std::string text;
  for (const ComponentId& id : ids) text += (text.empty() ? "" : ", ") + named(state, id);
  return text;
}

// Takes any range of identifiers that have `to_string`: a vector, or a set such as the
// dependencies.
Value ids_of(const auto& ids) {
  Value::Array array;
  for (const auto& id : ids) array.emplace_back(id.to_string());
  return array;
}

// Every reference of `settings.references`, resolved; the first that names no one component fails.
std::expected<std::vector<ComponentId>, std::string> resolve_all(const VigilState& state,
                                                                 const Settings& settings) {
  std::vector<ComponentId> ids;
  for (const std::string& reference : settings.references) {
    auto id = resolve_component(state, reference);
    if (!id) return std::unexpected(std::move(id).error());
    // Duplicates are dropped and the first order is kept: "a a b" gives two identifiers.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

// "every 60s, grace 30s"
std::string pace(const HeartbeatSource& source) {
  return "every " + std::to_string(source.expected_interval_seconds) + "s, grace " +
         std::to_string(source.grace_period_seconds) + "s";
}

// Changes each heartbeat source of the component that settings.reference names; `edit` says what
// it did to one, as a line and a JSON object.
template <class EditSource>
EditResult edit_sources(VigilState& state, const Settings& settings, EditSource edit) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  Change change;
  Value::Array rows;
  for (auto& [source_id, source] : state.sources) {
    // The loop runs over all sources and edits only the ones belonging to this component.
    if (source.component_id != *id) continue;
    // `edit` changes the source in place and returns its line and its JSON row.
    auto [line, row] = edit(source);
    change.lines.push_back(named(state, *id) + " source " + short_id(source_id) + ": " + line);
    rows.emplace_back(std::move(row));
  }
  // With no rows, nothing was edited.
  if (rows.empty()) return std::unexpected(named(state, *id) + " has no heartbeat source");
  change.json = {{"id", id->to_string()}, {"sources", std::move(rows)}};
  return change;
}

}  // namespace

EditResult remove_components(VigilState& state, const Settings& settings, const Timestamp& now) {
  auto ids = resolve_all(state, settings);
  if (!ids) return std::unexpected(std::move(ids).error());
  // Without --force, each component is refused if it has dependents outside the set being removed:
  // "rm a b", where b depends on a, passes.
  if (!settings.force) {
    for (const ComponentId& id : *ids) {
      std::vector<ComponentId> dependents = velkin_engine::dependents_of(state, id);
      std::erase_if(dependents, [&](const ComponentId& d) {
        return std::find(ids->begin(), ids->end(), d) != ids->end();
      });
      if (!dependents.empty()) {
        return std::unexpected(named(state, id) +
                               " has dependents: " + names_of(state, dependents) +
                               " (--force removes it from their dependencies)");
      }
    }
  }
  Change change;
  Value::Array removed;
  for (const ComponentId& id : *ids) {
    // The plain and the shown name are both taken before `remove_component` changes the state.
    const std::string name = state.components.at(id).name;
    const std::string shown = named(state, id);
    const velkin_engine::Removal r = velkin_engine::remove_component(state, id, now);
    std::vector<ComponentId> dependents;
    // Only dependents still present in the state are reported.
    for (const ComponentId& d : r.dependents) {
      if (state.components.contains(d)) dependents.push_back(d);
    }
    // For example, "removed api with 1 source, 0 rules, 2 windows to come".
    std::string line = "removed " + shown + " with " + counted(r.sources, "source") + ", " +
                       counted(r.rules, "rule") + ", " + counted(r.windows, "window") + " to come";
    for (const IncidentId& incident : r.cancelled)
      line += "; incident " + short_id(incident) + " cancelled";
    if (!dependents.empty()) line += "; no longer a dependency of " + names_of(state, dependents);
    change.lines.push_back(std::move(line));
    removed.emplace_back(Value::Object{{"id", id.to_string()},
                                       {"name", name},
                                       {"sources", std::uint64_t{r.sources}},
                                       {"rules", std::uint64_t{r.rules}},
                                       {"windows", std::uint64_t{r.windows}},
                                       {"cancelled_incidents", ids_of(r.cancelled)},
                                       {"dependents", ids_of(dependents)}});
  }
  change.json.emplace("removed", std::move(removed));
  return change;
}

EditResult rename_component(VigilState& state, const Settings& settings, const Timestamp&) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  // An empty name is refused before the name is checked for being free.
  if (settings.new_name.empty()) return std::unexpected(std::string("a name cannot be empty"));
  // The component's own identifier is passed along with the new name.
  if (auto free = name_is_free(state, settings.new_name, *id); !free) return std::unexpected(free.error());
  std::string& name = state.components.at(*id).name;
  // The new name is stored, and the old one is kept for the message and the JSON.
  const std::string was = std::exchange(name, settings.new_name);
  return Change{{"renamed " + brask_contracts::visible(was) + " (" + short_id(*id) + ") to " +
                 brask_contracts::visible(name)},
                {{"id", id->to_string()}, {"name", name}, {"was", was}}};
}

EditResult add_dependencies(VigilState& state, const Settings& settings, const Timestamp&) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  auto on = resolve_all(state, settings);
  if (!on) return std::unexpected(std::move(on).error());
  // A self-dependency is refused before anything is inserted, so the state is left unchanged.
  if (std::find(on->begin(), on->end(), *id) != on->end()) {
    return std::unexpected(named(state, *id) + " cannot depend on itself");
  }
  Change change;
  std::vector<ComponentId> added;
  Value::Array cycles;
  for (const ComponentId& dependency : *on) {
    // A dependency that is already present is reported, not treated as an error, and the remaining
    // ones still go in.
    if (!state.components.at(*id).dependencies.insert(dependency).second) {
      change.lines.push_back(named(state, *id) + " already depends on " + named(state, dependency));
      continue;
    }
    added.push_back(dependency);
    change.lines.push_back(named(state, *id) + " now depends on " + named(state, dependency));
    // The model allows a cycle; while one of its members fails, it degrades the others.
    if (const auto path = velkin_engine::dependency_path(state, dependency, *id); !path.empty()) {
      std::string shown = named(state, *id);
      for (const ComponentId& step : path) shown += " -> " + named(state, step);
      change.lines.push_back("note: a cycle: " + shown + "; each one failing degrades the others");
      std::vector<ComponentId> cycle{*id};
      cycle.insert(cycle.end(), path.begin(), path.end());
      cycles.emplace_back(ids_of(cycle));
    }
  }
  // `dependencies` lists the whole set after the additions, not only the new ones.
  change.json = {{"id", id->to_string()},
                 {"added", ids_of(added)},
                 {"dependencies", ids_of(state.components.at(*id).dependencies)},
                 {"cycles", std::move(cycles)}};
  return change;
}

EditResult drop_dependencies(VigilState& state, const Settings& settings, const Timestamp&) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  std::set<ComponentId>& dependencies = state.components.at(*id).dependencies;
  Change change;
  std::vector<ComponentId> dropped;
  for (const std::string& reference : settings.references) {
    // A dependency on a component that is gone is named by its identifier.
    const auto full = ComponentId::from_str(reference);
    // A full identifier that is in the set is used as it is, even when no component has it any
    // longer; anything else is resolved as a reference.
    auto dependency = full && dependencies.contains(*full)
                          ? std::expected<ComponentId, std::string>(*full)
                          : resolve_component(state, reference);
    // Dependencies erased earlier in this loop stay erased when a later reference fails to
    // resolve.
    if (!dependency) return std::unexpected(std::move(dependency).error());
    // A component that is not a dependency is reported, and the loop moves on.
    if (dependencies.erase(*dependency) == 0) {
      change.lines.push_back(named(state, *id) + " does not depend on " +
                             named(state, *dependency));
      continue;
    }
    dropped.push_back(*dependency);
    change.lines.push_back(named(state, *id) + " no longer depends on " +
                           named(state, *dependency));
  }
  change.json = {{"id", id->to_string()},
                 {"dropped", ids_of(dropped)},
                 {"dependencies", ids_of(dependencies)}};
  return change;
}

EditResult tune_sources(VigilState& state, const Settings& settings, const Timestamp&) {
  // At least one of the two values must be given.
  if (!settings.interval_seconds && !settings.grace_seconds) {
    return std::unexpected(std::string("say --interval, --grace or both"));
  }
  return edit_sources(state, settings, [&](HeartbeatSource& source) {
    const std::string was = pace(source);
    // `value_or` keeps whichever of the two fields was not given.
    source.expected_interval_seconds =
        settings.interval_seconds.value_or(source.expected_interval_seconds);
    source.grace_period_seconds = settings.grace_seconds.value_or(source.grace_period_seconds);
    return std::pair{pace(source) + " (was " + was + ")",
                     Value::Object{{"id", source.source_id.to_string()},
                                   {"interval_seconds", source.expected_interval_seconds},
                                   {"grace_seconds", source.grace_period_seconds}}};
  });
}

EditResult reset_sequences(VigilState& state, const Settings& settings, const Timestamp&) {
  return edit_sources(state, settings, [&](HeartbeatSource& source) {
    const std::uint64_t was = source.last_sequence;
    // `settings.to` may be empty; the message below depends on whether it was given and whether
    // the source has ever been heard.
    velkin_engine::reset_sequence(source, settings.to);
    return std::pair{
        "sequence " + std::to_string(was) + " -> " + std::to_string(source.last_sequence) +
            (!settings.to                ? "; its last beat forgotten, the next one is taken whatever its sequence"
             : source.last_seen_at ? "; the next beat must carry a larger one"
                                   : "; never heard, so its first beat is taken whatever its sequence"),
        Value::Object{{"id", source.source_id.to_string()},
                      {"last_sequence", source.last_sequence},
                      {"was", was},
                      {"last_beat",
                       source.last_seen_at ? Value(source.last_seen_at->to_rfc3339()) : Value()}}};
  });
}

}  // namespace velkin
