// A small fleet in every condition velkin shows, for its end-to-end tests.
#pragma once

#include "velkin_contracts/state.hpp"

namespace velkin::e2e {

using namespace velkin_contracts;

// Every text given here must parse, because the parsed result is dereferenced directly.
inline ComponentId id(const char* text) { return *ComponentId::from_str(text); }

// The first eight hex digits of each identifier are what listings print under ID and what a short
// reference such as d000 matches. Each starts with a different digit, except the twins, which both
// start with f and part at f1 and f2.
inline const ComponentId kDb = id("d0000000-0000-4000-8000-000000000001");
inline const ComponentId kApi = id("a0000000-0000-4000-8000-000000000002");
inline const ComponentId kWorker = id("b0000000-0000-4000-8000-000000000003");
inline const ComponentId kHostile = id("c0000000-0000-4000-8000-000000000004");
inline const ComponentId kIdle = id("e0000000-0000-4000-8000-000000000005");
inline const ComponentId kTwinA = id("f1000000-0000-4000-8000-000000000006");
inline const ComponentId kTwinB = id("f2000000-0000-4000-8000-000000000007");

// A fleet at `now`: an outage (db), a dependent it degrades (api), a component in maintenance
// (worker, a wide name), a hostile name, a disabled one, two of one name; an open and a
// resolved incident, alerts, rules, and active, upcoming and past windows.
inline VigilState fleet(const Timestamp& now) {
  // Turns an age into an instant. A negative age gives an instant after now, which the active and
  // upcoming windows use.
  auto ago = [&](std::int64_t seconds) { return now.saturating_add_seconds(-seconds); };
  VigilState s;
  // Adds one component and exactly one heartbeat source for it, with a shared product, a day-old
  // creation time, and 3600 s of interval with 600 s of grace.
  auto add = [&](const ComponentId& c, std::string name, ComponentType kind, ComponentStatus status,
                 std::optional<std::int64_t> beat_ago, std::set<ComponentId> deps = {}) {
    VigilComponent& v = s.components[c];
    v.component_id = c;
    v.product_id = *Slug::from("saltline");
    v.name = std::move(name);
    v.component_type = kind;
    v.status = status;
    v.dependencies = std::move(deps);
    v.created_at = v.updated_at = ago(86400);
    // The source identifier is the component's with its first character replaced by 5. For
    // example, kIdle's e0000000-… becomes 50000000-0000-4000-8000-000000000005.
    SourceId source = *SourceId::from_str("5" + c.to_string().substr(1));
    HeartbeatSource& h = s.sources[source];
    h.source_id = source;
    h.component_id = c;
    h.expected_interval_seconds = 3600;
    h.grace_period_seconds = 600;
    // With no beat age, last_seen_at stays empty and the sequence stays 0, so the archiver shows
    // never and is overdue. Every other source shows sequence 17.
    if (beat_ago) h.last_seen_at = ago(*beat_ago);
    h.last_sequence = beat_ago ? 17 : 0;
  };
  add(kDb, "orders-db", ComponentType::Database, ComponentStatus::MajorOutage, 120);
  // Stored operational, but it depends on the outage, so velkin shows it degraded.
  add(kApi, "orders-api", ComponentType::Api, ComponentStatus::Operational, 60, {kDb});
  // Stored operational; the active window below shows it in maintenance.
  add(kWorker, "\xE3\x83\xAF\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC", ComponentType::Worker, ComponentStatus::Operational, 180);
  add(kHostile, "evil\nname\x1b[31m", ComponentType::Queue, ComponentStatus::Degraded, 240);
  add(kIdle, "archiver", ComponentType::BackupJob, ComponentStatus::Disabled, std::nullopt);
  add(kTwinA, "twin", ComponentType::Cache, ComponentStatus::Operational, 60);
  add(kTwinB, "twin", ComponentType::Cache, ComponentStatus::Operational, 60);
  // Each incident affects only orders-db and opens with an Open to Open entry. Unless it is still
  // Open, a second entry records the move to its status at `changed`.
  auto incident = [&](const char* text, IncidentStatus status, std::int64_t opened, std::int64_t changed) {
    Incident& i = s.incidents[*IncidentId::from_str(text)];
    i.incident_id = *IncidentId::from_str(text);
    i.title = "orders-db is MajorOutage";
    i.severity = IncidentSeverity::Critical;
    i.status = status;
    i.affected_components = {kDb};
    i.started_at = ago(opened);
    i.summary_redacted = "component entered MajorOutage";
    i.timeline = {{ago(opened), IncidentStatus::Open, IncidentStatus::Open}};
    if (status != IncidentStatus::Open) i.timeline.push_back({ago(changed), IncidentStatus::Open, status});
  };
  incident("10000000-0000-4000-8000-000000000001", IncidentStatus::Acknowledged, 3600, 1800);
  incident("20000000-0000-4000-8000-000000000002", IncidentStatus::Resolved, 7 * 86400, 6 * 86400);
  const RuleId rule = *RuleId::from_str("30000000-0000-4000-8000-000000000003");
  s.rules.push_back(AlertRule{rule, TenantId{}, "degraded-or-worse", true, kDb, ComponentStatus::Degraded,
                              IncidentSeverity::Major, 300, KeldeskNotification{}});
  // Two firings of the one rule, two days and ten minutes back, so the default alerts listing and
  // a wider --since differ.
  s.alerts.push_back(AlertEvent{*AlertId::from_str("40000000-0000-4000-8000-000000000004"), rule, kDb,
                                ComponentStatus::MajorOutage, IncidentSeverity::Major, ago(2 * 86400), {}, false});
  s.alerts.push_back(AlertEvent{*AlertId::from_str("40000000-0000-4000-8000-000000000005"), rule, kDb,
                                ComponentStatus::MajorOutage, IncidentSeverity::Major, ago(600), {}, false});
  auto window = [&](const char* text, const char* title, std::int64_t start_ago, std::int64_t end_ago) {
    s.windows.push_back(MaintenanceWindow{*WindowId::from_str(text), TenantId{}, title, {kWorker}, ago(start_ago), ago(end_ago)});
  };
  // Active: began ten minutes back and ends thirty minutes ahead.
  window("60000000-0000-4000-8000-000000000001", "disk upgrade", 600, -1800);
  // Upcoming: starts a day ahead and lasts an hour.
  window("60000000-0000-4000-8000-000000000002", "kernel", -86400, -90000);
  // Past: began five days back and lasted one minute.
  window("60000000-0000-4000-8000-000000000003", "old", 5 * 86400, 5 * 86400 - 60);
  return s;
}

}  // namespace velkin::e2e
