// show REF: one component with all that concerns it.
#include <algorithm>

#include "brask_contracts/json/value.hpp"
#include "brask_contracts/visible_text.hpp"
#include "commands.hpp"
#include "references.hpp"
#include "velkin_contracts/details_json.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_engine/incidents.hpp"
#include "velkin_engine/sources.hpp"
#include "velkin_reports/severity.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

// Pads the name to 13 characters after a two-space indent, so every value starts in the same
// column: "kind" gets 9 spaces and "display name" gets 1. At least one space always separates name
// and value. An empty name, as in the timeline lines below, gives 13 spaces and continues the
// field above it.
void field(Output& out, std::string_view name, const std::string& value) {
  std::string line = "  " + std::string(name);
  line.append(std::max<std::size_t>(13 - name.size(), 1), ' ');
  out.line(line + value);
}

}  // namespace

// Gathers everything about one component from the fleet's state and prints it either as one
// compact JSON object or as aligned "name value" lines. Returns kExitFailure, with the message on
// standard error, only when the reference names no single component.
int show_component(const Fleet& fleet, const Settings& settings, Output& out) {
  const auto found = resolve_component(fleet.state(), settings.reference);
  if (!found) {
    std::fprintf(stderr, "velkin: %s\n", found.error().c_str());
    return kExitFailure;
  }
  // The reference resolved, so the lookup, the position and the stored status below all exist for
  // this identifier; at() and the dereference of position() rely on that.
  const VigilComponent& c = fleet.state().components.at(*found);
  const ComponentId& id = c.component_id;
  const auto& state = fleet.state();
  const std::size_t at = *fleet.position(id);
  // Effective is the status after dependencies, maintenance and overdue sources are taken into
  // account; stored is the status as last recorded. Both are shown so a difference between them is
  // visible.
  const ComponentStatus effective = fleet.effective()[at];
  const ComponentStatus stored = fleet.stored_at(at);
  // Every heartbeat source, the one beats go to first: any overdue one makes the component unknown.
  const velkin_engine::SourceIndex index(state);
  const auto sources = index.of(id);
  // Dependents are found by scanning every component's dependency set, since only the forward
  // direction is held in the state.
  std::vector<ComponentId> dependents;
  for (const auto& [other_id, other] : state.components) {
    if (other.dependencies.contains(id)) dependents.push_back(other_id);
  }
  std::vector<const AlertRule*> rules;
  for (const auto& rule : state.rules) {
    if (rule.component_id == id) rules.push_back(&rule);
  }
  std::vector<const Incident*> incidents;
  for (const auto& [incident_id, incident] : state.incidents) {
    // Only open incidents that list this component among those affected are shown; resolved ones
    // are left out here.
    if (velkin_engine::is_open(incident.status) && incident.affected_components.contains(id)) incidents.push_back(&incident);
  }
  // Saturating, so a very large --since clamps at the earliest time instead of wrapping. With now
  // at 12:00 and 24h, the cutoff is 12:00 the day before. An alert fired exactly at the cutoff is
  // kept.
  const Timestamp since = fleet.now().saturating_add_seconds(-settings.since_seconds);
  std::vector<const AlertEvent*> alerts;
  for (const auto& alert : state.alerts) {
    if (alert.component_id == id && !alert.fired_at.is_before(since)) alerts.push_back(&alert);
  }
  // The order the state holds alerts in is reversed, so the output order depends on the state
  // appending them as they fire.
  std::reverse(alerts.begin(), alerts.end());  // newest first
  std::vector<const MaintenanceWindow*> windows;
  for (const auto& window : state.windows) {
    // A window that has not ended yet is kept, whether active or upcoming. One ending exactly now
    // still counts. Past windows are left out.
    if (window.affected_components.contains(id) && !window.ends_at.is_before(fleet.now())) windows.push_back(&window);
  }

  // May be null when nothing has been said of the component. JSON then gives an empty "details"
  // object, and the text form skips every details line.
  const ComponentDetails* details = details_of(fleet.details(), id);
  if (settings.json) {
    Value::Array deps, users, rule_rows, incident_rows, alert_rows, window_rows;
    for (const auto& d : c.dependencies) deps.emplace_back(d.to_string());
    for (const auto& d : dependents) users.emplace_back(d.to_string());
    for (const AlertRule* r : rules) {
      // Each rule row carries the trigger as its canonical text and the cooldown in seconds, so
      // scripts need not parse the human wording used in the text form.
      rule_rows.emplace_back(Value::Object{{"id", r->rule_id.to_string()}, {"trigger", std::string(to_text(r->trigger_at))},
                                           {"cooldown_seconds", r->cooldown_seconds}, {"enabled", r->enabled}});
    }
    for (const Incident* i : incidents) {
      Value::Array timeline;
      for (const auto& entry : i->timeline) {
        timeline.emplace_back(Value::Object{{"at", entry.at.to_rfc3339()}, {"from", std::string(to_text(entry.from))},
                                            {"to", std::string(to_text(entry.to))}});
      }
      incident_rows.emplace_back(Value::Object{{"id", i->incident_id.to_string()}, {"title", i->title},
                                               {"severity", std::string(to_text(i->severity))},
                                               {"status", std::string(to_text(i->status))},
                                               {"started_at", i->started_at.to_rfc3339()}, {"timeline", std::move(timeline)}});
    }
    for (const AlertEvent* a : alerts) {
      alert_rows.emplace_back(Value::Object{{"id", a->alert_id.to_string()}, {"rule", a->rule_id.to_string()},
                                            {"status_seen", std::string(to_text(a->status_seen))},
                                            {"fired_at", a->fired_at.to_rfc3339()}});
    }
    for (const MaintenanceWindow* w : windows) {
      window_rows.emplace_back(Value::Object{{"id", w->window_id.to_string()}, {"title", w->title},
                                             {"starts_at", w->starts_at.to_rfc3339()}, {"ends_at", w->ends_at.to_rfc3339()}});
    }
    Value::Array source_rows;
    for (const auto& entry : sources) {
      const HeartbeatSource& source = *entry.record;
      source_rows.emplace_back(Value::Object{
          {"id", source.source_id.to_string()},
          {"interval_seconds", source.expected_interval_seconds},
          {"grace_seconds", source.grace_period_seconds},
          {"last_beat", source.last_seen_at ? Value(source.last_seen_at->to_rfc3339()) : Value()},
          {"last_sequence", source.last_sequence},
          {"overdue", velkin_engine::is_overdue(source, fleet.now())}});
    }
    // "source" is the one beats go to, as before there could be several.
    Value source_value = source_rows.empty() ? Value() : source_rows.front();
    // "overdue" here is the fleet's view of the whole component at its position, while each source
    // row has its own overdue flag computed from now.
    out.line(brask_contracts::json::to_compact(Value::Object{
        {"id", id.to_string()}, {"name", c.name}, {"kind", std::string(to_text(c.component_type))},
        {"effective", std::string(to_text(effective))}, {"raw", std::string(to_text(stored))},
        {"source", std::move(source_value)}, {"sources", std::move(source_rows)}, {"overdue", fleet.overdue_at(at)}, {"depends_on", std::move(deps)}, {"dependents", std::move(users)},
        {"rules", std::move(rule_rows)}, {"incidents", std::move(incident_rows)}, {"alerts", std::move(alert_rows)},
        {"maintenance", std::move(window_rows)},
        {"details", details == nullptr ? Value::Object{} : details_json(*details)}}));
    return kExitSuccess;
  }

  // Joins the visible names of the identifiers with ", " and gives "none" for an empty set. For
  // example, two dependencies named a and b print as "a, b".
  auto names = [&](auto&& ids) {
    std::string text;
    for (const auto& d : ids) text += (text.empty() ? "" : ", ") + brask_contracts::visible(fleet.name_of(d));
    return text.empty() ? std::string("none") : text;
  };
  // Names pass through visible() so control characters in them are shown as escapes rather than
  // reaching the terminal.
  out.line(brask_contracts::visible(c.name) + "  " + id.to_string());
  field(out, "kind", std::string(to_text(c.component_type)));
  if (details != nullptr) {
    if (!details->display_name.empty()) field(out, "display name", brask_contracts::visible(details->display_name));
    if (!details->description.empty()) field(out, "description", brask_contracts::visible(details->description));
    if (!details->owner.empty()) field(out, "owner", brask_contracts::visible(details->owner));
    if (!details->labels.empty()) {
      std::string labels;
      for (const auto& [key, value] : details->labels) {
        labels += (labels.empty() ? "" : ", ") + key + "=" + brask_contracts::visible(value);
      }
      field(out, "labels", labels);
    }
    // The target line only appears when an availability target is set; slo_text supplies the
    // number and "% available" follows it.
    if (details->slo) field(out, "target", slo_text(*details->slo) + "% available");
  }
  // Only the effective status is coloured. The stored one follows in plain text, so "Degraded
  // (stored: Operational)" shows that something other than the last beat decides it.
  field(out, "status", out.paint(velkin_contracts::words(effective), colour_of(effective)) + " (stored: " +
                           std::string(velkin_contracts::words(stored)) + ")");
  // One "source" line per source follows, so a component without any still gets a line saying
  // none.
  if (sources.empty()) field(out, "source", "none");
  for (const auto& entry : sources) {
    const HeartbeatSource& source = *entry.record;
    field(out, "source", "every " + std::to_string(source.expected_interval_seconds) + "s, grace " +
                             std::to_string(source.grace_period_seconds) + "s, last beat " +
                             (source.last_seen_at ? age(fleet.now(), *source.last_seen_at) + " (" +
                                                        source.last_seen_at->to_rfc3339() + ")"
                                                  : std::string("never")) +
                             ", sequence " + std::to_string(source.last_sequence) +
                             (velkin_engine::is_overdue(source, fleet.now()) ? ", overdue" : ", fresh"));
  }
  field(out, "depends on", names(c.dependencies));
  field(out, "dependents", names(dependents));
  for (const AlertRule* r : rules) {
    field(out, "rule", short_id(r->rule_id) + ": " + std::string(velkin_contracts::words(r->trigger_at)) + " or worse, cooldown " +
                           std::to_string(r->cooldown_seconds) + "s" + (r->enabled ? "" : ", disabled"));
  }
  for (const Incident* i : incidents) {
    field(out, "incident", short_id(i->incident_id) + " " + std::string(label(i->status)) + ", " +
                               std::string(to_text(i->severity)) + ": " + brask_contracts::visible(i->title) +
                               " (opened " + age(fleet.now(), i->started_at) + ")");
    // Timeline entries go under their incident with an empty field name, indented two further
    // spaces, one line per status change.
    for (const auto& entry : i->timeline) {
      field(out, "", "  " + entry.at.to_rfc3339() + "  " + std::string(label(entry.from)) + " -> " +
                         std::string(label(entry.to)));
    }
  }
  for (const AlertEvent* a : alerts) {
    field(out, "alert", age(fleet.now(), a->fired_at) + ": " + std::string(velkin_contracts::words(a->status_seen)) +
                            ", rule " + short_id(a->rule_id));
  }
  for (const MaintenanceWindow* w : windows) {
    field(out, "maintenance", brask_contracts::visible(w->title) + ", " + w->starts_at.to_rfc3339() + " to " +
                                  w->ends_at.to_rfc3339() + (w->active_at(fleet.now()) ? " (active)" : " (upcoming)"));
  }
  return kExitSuccess;
}

}  // namespace velkin
