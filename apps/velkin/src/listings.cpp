// components, incidents, alerts, rules and windows.
#include <algorithm>

#include "brask_contracts/json/value.hpp"
#include "brask_contracts/visible_text.hpp"
#include "commands.hpp"
#include "velkin_engine/incidents.hpp"
#include "velkin_reports/severity.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

Value time_or_null(const std::optional<Timestamp>& t) { return t ? Value(t->to_rfc3339()) : Value(); }

int print_json(Output& out, const Value& value) {
  out.line(brask_contracts::json::to_compact(value));
  return kExitSuccess;
}

// A text as a column shows it: control characters as escapes.
std::string shown(const std::string& text) { return needs_escaping(text) ? brask_contracts::visible(text) : text; }

std::string names_of(const Fleet& fleet, const std::set<ComponentId>& ids) {
  std::string names;
  for (const auto& id : ids) {
    if (!names.empty()) names += ", ";
    fleet.append_name(names, id);
  }
  return names;
}

Value ids_of(const std::set<ComponentId>& ids) {
  Value::Array array;
  for (const auto& id : ids) array.emplace_back(id.to_string());
  return array;
}

// The last status change of an incident: its timeline's last entry, or its start.
Timestamp last_change(const Incident& incident) {
  return incident.timeline.empty() ? incident.started_at : incident.timeline.back().at;
}

}  // namespace

int list_components(const Fleet& fleet, const Settings& settings, Output& out) {
  const auto& components = fleet.state().components;
  if (settings.json) {
    struct Entry {
      std::size_t rank;
      const VigilComponent* component;
      ComponentStatus effective;
      const HeartbeatSource* source;
    };
    std::vector<Entry> entries;
    std::size_t i = 0;
    for (const auto& [id, component] : components) {
      const ComponentStatus effective = fleet.effective()[i];
      if (!settings.status || effective == *settings.status) {
        entries.push_back({velkin_reports::worst_first_rank(effective), &component, effective, fleet.source_at(i)});
      }
      ++i;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.rank != b.rank ? a.rank < b.rank : a.component->name < b.component->name;
    });
    Value::Array array;
    array.reserve(entries.size());
    for (const Entry& e : entries) {
      array.emplace_back(Value::Object{
          {"id", e.component->component_id.to_string()},
          {"name", e.component->name},
          {"kind", std::string(to_text(e.component->component_type))},
          {"effective", std::string(to_text(e.effective))},
          {"raw", std::string(to_text(e.component->status))},
          {"last_beat", time_or_null(e.source ? e.source->last_seen_at : std::nullopt)},
          {"overdue", e.source == nullptr || velkin_engine::is_overdue(*e.source, fleet.now())},
          {"depends_on", ids_of(e.component->dependencies)}});
    }
    return print_json(out, Value(std::move(array)));
  }
  // Large fleets list tens of thousands of rows. Each row's texts are made in one walk in the
  // document's order (the order of its memory, too); the rows are then ordered worst first, by
  // name and by identifier, and written out as they come, without touching the document again.
  struct Row {
    std::size_t rank;
    std::size_t at;  // the component's position in the document's order
    ComponentStatus effective;
    ComponentStatus raw;
    std::string_view kind;
    std::string_view name;  // the component's own, or `escaped`
    std::string escaped, beat, dependencies, id;
  };
  std::vector<Row> rows;
  rows.reserve(components.size());
  std::size_t i = 0;
  for (const auto& [id, component] : components) {
    const ComponentStatus effective = fleet.effective()[i];
    if (!settings.status || effective == *settings.status) {
      const HeartbeatSource* source = fleet.source_at(i);
      Row& row = rows.emplace_back(Row{velkin_reports::worst_first_rank(effective), i, effective, component.status,
                                       to_text(component.component_type), component.name, {},
                                       source && source->last_seen_at ? age(fleet.now(), *source->last_seen_at) : "never",
                                       component.dependencies.empty() ? std::string() : shown(names_of(fleet, component.dependencies)),
                                       short_id(id)});
      if (needs_escaping(component.name)) {
        row.escaped = brask_contracts::visible(component.name);
        row.name = row.escaped;
      }
    }
    ++i;
  }
  // Ordered by reference: a row is large to move.
  std::vector<const Row*> ordered;
  ordered.reserve(rows.size());
  for (const Row& r : rows) ordered.push_back(&r);
  std::sort(ordered.begin(), ordered.end(), [](const Row* a, const Row* b) {
    if (a->rank != b->rank) return a->rank < b->rank;
    if (const int order = a->name.compare(b->name); order != 0) return order < 0;
    return a->at < b->at;  // one name: identifier order
  });
  const std::vector<std::string> headers = {"NAME", "KIND", "EFFECTIVE", "RAW", "LAST BEAT", "DEPENDS ON", "ID"};
  std::vector<std::size_t> widths;
  for (const auto& h : headers) widths.push_back(h.size());
  for (const Row& r : rows) {
    widths[0] = std::max(widths[0], display_width(r.name));
    widths[1] = std::max(widths[1], r.kind.size());
    widths[2] = std::max(widths[2], velkin_reports::words(r.effective).size());
    widths[3] = std::max(widths[3], velkin_reports::words(r.raw).size());
    widths[4] = std::max(widths[4], r.beat.size());
    widths[5] = std::max(widths[5], display_width(r.dependencies));
  }
  std::string line;
  auto cell = [&](std::size_t column, std::string_view text, Colour colour = Colour::None) {
    out.paint_into(line, text, colour);
    if (column + 1 < headers.size()) line.append(widths[column] - display_width(text) + 2, ' ');
  };
  for (std::size_t c = 0; c < headers.size(); ++c) cell(c, headers[c]);
  out.line(line);
  for (const Row* row : ordered) {
    const Row& r = *row;
    line.clear();
    cell(0, r.name);
    cell(1, r.kind);
    cell(2, velkin_reports::words(r.effective), colour_of(r.effective));
    cell(3, velkin_reports::words(r.raw));
    cell(4, r.beat);
    cell(5, r.dependencies);
    cell(6, r.id);
    out.line(line);
  }
  return kExitSuccess;
}

int list_incidents(const Fleet& fleet, const Settings& settings, Output& out) {
  std::vector<const Incident*> incidents;
  for (const auto& [id, incident] : fleet.state().incidents) {
    if (settings.all || velkin_engine::is_open(incident.status)) incidents.push_back(&incident);
  }
  std::stable_sort(incidents.begin(), incidents.end(),
                   [](const Incident* a, const Incident* b) { return a->started_at > b->started_at; });
  if (settings.json) {
    Value::Array array;
    for (const Incident* i : incidents) {
      array.emplace_back(Value::Object{{"id", i->incident_id.to_string()},
                                       {"title", i->title},
                                       {"severity", std::string(to_text(i->severity))},
                                       {"status", std::string(to_text(i->status))},
                                       {"components", ids_of(i->affected_components)},
                                       {"started_at", i->started_at.to_rfc3339()},
                                       {"last_change_at", last_change(*i).to_rfc3339()}});
    }
    return print_json(out, Value(std::move(array)));
  }
  std::vector<Cell> rows;
  for (const Incident* i : incidents) {
    rows.insert(rows.end(), {{short_id(i->incident_id)},
                    {std::string(to_text(i->severity))},
                    {std::string(label(i->status))},
                    {names_of(fleet, i->affected_components)},
                    {age(fleet.now(), i->started_at)},
                    {age(fleet.now(), last_change(*i))},
                    {i->title}});
  }
  out.table({"ID", "SEVERITY", "STATUS", "COMPONENTS", "OPENED", "CHANGED", "TITLE"}, std::move(rows));
  return kExitSuccess;
}

int list_alerts(const Fleet& fleet, const Settings& settings, Output& out) {
  const Timestamp since = fleet.now().saturating_add_seconds(-settings.since_seconds);
  std::vector<const AlertEvent*> alerts;
  for (const auto& alert : fleet.state().alerts) {
    if (!alert.fired_at.is_before(since)) alerts.push_back(&alert);
  }
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const AlertEvent* a, const AlertEvent* b) { return a->fired_at > b->fired_at; });
  if (settings.json) {
    Value::Array array;
    for (const AlertEvent* a : alerts) {
      array.emplace_back(Value::Object{{"id", a->alert_id.to_string()},
                                       {"rule", a->rule_id.to_string()},
                                       {"component", a->component_id.to_string()},
                                       {"status_seen", std::string(to_text(a->status_seen))},
                                       {"severity", std::string(to_text(a->severity))},
                                       {"fired_at", a->fired_at.to_rfc3339()}});
    }
    return print_json(out, Value(std::move(array)));
  }
  std::vector<Cell> rows;
  for (const AlertEvent* a : alerts) {
    rows.insert(rows.end(), {{age(fleet.now(), a->fired_at)},
                    {short_id(a->rule_id)},
                    {fleet.name_of(a->component_id)},
                    {std::string(velkin_reports::words(a->status_seen)), colour_of(a->status_seen)},
                    {std::string(to_text(a->severity))},
                    {a->fired_at.to_rfc3339()}});
  }
  out.table({"FIRED", "RULE", "COMPONENT", "STATUS SEEN", "SEVERITY", "AT"}, std::move(rows));
  return kExitSuccess;
}

int list_rules(const Fleet& fleet, const Settings& settings, Output& out) {
  std::map<RuleId, Timestamp> last_fired;
  for (const auto& alert : fleet.state().alerts) {
    auto [it, inserted] = last_fired.try_emplace(alert.rule_id, alert.fired_at);
    if (!inserted && alert.fired_at > it->second) it->second = alert.fired_at;
  }
  auto fired = [&](const AlertRule& rule) -> std::optional<Timestamp> {
    const auto it = last_fired.find(rule.rule_id);
    return it == last_fired.end() ? std::nullopt : std::optional(it->second);
  };
  if (settings.json) {
    Value::Array array;
    for (const auto& rule : fleet.state().rules) {
      array.emplace_back(Value::Object{{"id", rule.rule_id.to_string()},
                                       {"name", rule.name},
                                       {"component", rule.component_id.to_string()},
                                       {"trigger", std::string(to_text(rule.trigger_at))},
                                       {"cooldown_seconds", rule.cooldown_seconds},
                                       {"enabled", rule.enabled},
                                       {"last_fired_at", time_or_null(fired(rule))}});
    }
    return print_json(out, Value(std::move(array)));
  }
  std::vector<Cell> rows;
  for (const auto& rule : fleet.state().rules) {
    const auto last = fired(rule);
    rows.insert(rows.end(), {{fleet.name_of(rule.component_id)},
                    {std::string(velkin_reports::words(rule.trigger_at)) + " or worse"},
                    {std::to_string(rule.cooldown_seconds) + "s"},
                    {rule.enabled ? "yes" : "no"},
                    {last ? age(fleet.now(), *last) : "never"},
                    {short_id(rule.rule_id)}});
  }
  out.table({"COMPONENT", "TRIGGER", "COOLDOWN", "ENABLED", "LAST FIRED", "ID"}, std::move(rows));
  return kExitSuccess;
}

int list_windows(const Fleet& fleet, const Settings& settings, Output& out) {
  // Active, then upcoming, then past; each by start.
  auto phase = [&](const MaintenanceWindow& w) {
    return w.active_at(fleet.now()) ? 0 : fleet.now().is_before(w.starts_at) ? 1 : 2;
  };
  std::vector<const MaintenanceWindow*> windows;
  for (const auto& w : fleet.state().windows) {
    if (settings.all || phase(w) < 2) windows.push_back(&w);
  }
  std::stable_sort(windows.begin(), windows.end(), [&](const MaintenanceWindow* a, const MaintenanceWindow* b) {
    return phase(*a) != phase(*b) ? phase(*a) < phase(*b) : a->starts_at < b->starts_at;
  });
  static constexpr const char* kPhases[] = {"active", "upcoming", "past"};
  if (settings.json) {
    Value::Array array;
    for (const MaintenanceWindow* w : windows) {
      array.emplace_back(Value::Object{{"id", w->window_id.to_string()},
                                       {"title", w->title},
                                       {"components", ids_of(w->affected_components)},
                                       {"starts_at", w->starts_at.to_rfc3339()},
                                       {"ends_at", w->ends_at.to_rfc3339()},
                                       {"phase", kPhases[phase(*w)]}});
    }
    return print_json(out, Value(std::move(array)));
  }
  std::vector<Cell> rows;
  for (const MaintenanceWindow* w : windows) {
    rows.insert(rows.end(), {{kPhases[phase(*w)], phase(*w) == 0 ? Colour::Blue : Colour::None},
                    {names_of(fleet, w->affected_components)},
                    {w->title},
                    {w->starts_at.to_rfc3339()},
                    {w->ends_at.to_rfc3339()}});
  }
  out.table({"PHASE", "COMPONENT", "TITLE", "START", "END"}, std::move(rows));
  return kExitSuccess;
}

}  // namespace velkin
