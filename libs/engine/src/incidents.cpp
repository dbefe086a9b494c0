/*
 * Opens and moves incidents. open_incident_if_needed opens one for a component whose effective
 * status, read without freshness, is alertable and which has no open incident yet.
 * transition_incident moves an incident along the allowed steps and logs each step in its
 * timeline.
 */
#include "velkin_engine/incidents.hpp"

#include "velkin_engine/health.hpp"

namespace velkin_engine {

using namespace velkin_contracts;

namespace {

// Anything else, MajorOutage included, maps to Critical.
IncidentSeverity severity_for(ComponentStatus status) {
  switch (status) {
    case ComponentStatus::Degraded: return IncidentSeverity::Minor;
    case ComponentStatus::PartialOutage: return IncidentSeverity::Major;
    default: return IncidentSeverity::Critical;
  }
}

// Scans every incident linearly; an open incident naming several components blocks each of them.
bool has_open_incident(const VigilState& state, const ComponentId& component_id) {
  for (const auto& [id, incident] : state.incidents) {
    if (is_open(incident.status) && incident.affected_components.contains(component_id)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::optional<IncidentId>, VigilError> open_incident_if_needed(
    VigilState& state, const ComponentId& component_id, const Timestamp& now) {
  const auto component = state.components.find(component_id);
  if (component == state.components.end()) return std::unexpected(UnknownComponent{component_id});
  const ComponentStatus effective = effective_status(state, component_id, now);
  if (!is_alertable(effective)) return std::nullopt;
  // At most one open incident per component: a second call while one is open returns nothing.
  if (has_open_incident(state, component_id)) return std::nullopt;

  const std::string status_label(label(effective));
  Incident incident;
  incident.incident_id = IncidentId::new_id();
  incident.tenant_id = component->second.tenant_id;
  incident.title = component->second.name + " is " + status_label;
  incident.severity = severity_for(effective);
  incident.status = IncidentStatus::Open;
  incident.affected_components = {component_id};
  incident.started_at = now;
  incident.summary_redacted = "component entered " + status_label;
  // The timeline starts with an Open-to-Open entry marking when the incident was opened.
  incident.timeline = {TimelineEntry{now, IncidentStatus::Open, IncidentStatus::Open}};
  const IncidentId id = incident.incident_id;
  state.incidents.emplace(id, std::move(incident));
  return id;
}

// Only open incidents move, never to themselves or back to Open, and Acknowledged is reachable
// only from Open: Open to Acknowledged passes, Acknowledged to Acknowledged does not.
bool transition_allowed(IncidentStatus from, IncidentStatus to) {
  if (!is_open(from) || to == from || to == IncidentStatus::Open) return false;
  return to != IncidentStatus::Acknowledged || from == IncidentStatus::Open;
}

std::expected<void, VigilError> transition_incident(VigilState& state, const IncidentId& incident_id,
                                                    IncidentStatus to, const Timestamp& at) {
  const auto it = state.incidents.find(incident_id);
  if (it == state.incidents.end()) return std::unexpected(UnknownIncident{incident_id});
  Incident& incident = it->second;
  const IncidentStatus from = incident.status;
  if (!transition_allowed(from, to)) return std::unexpected(InvalidTransition{from, to});
  incident.timeline.push_back(TimelineEntry{at, from, to});
  incident.status = to;
  if (to == IncidentStatus::Acknowledged) incident.acknowledged_at = at;
  // A move to a status that is not open, such as Cancelled, stamps resolved_at.
  if (!is_open(to)) incident.resolved_at = at;
  return {};
}

}  // namespace velkin_engine
