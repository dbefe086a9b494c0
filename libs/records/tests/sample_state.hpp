// A small document holding one of every record kind, with fixed identifiers and times.
#pragma once

#include <string>

#include "velkin_contracts/state.hpp"

namespace velkin_contracts::testing {

// Parses literal text into any id type, so the sample's identifiers are the same on every run.
template <class IdType>
IdType id(const std::string& text) {
  return *IdType::from_str(text);
}

// Timestamps come from RFC 3339 literals, for the same reason.
inline Timestamp at(const char* text) { return *Timestamp::from_str(text); }

inline VigilState sample_state() {
  VigilState s;
  const auto api = id<ComponentId>("a0000000-0000-4000-8000-000000000001");
  const auto db = id<ComponentId>("0f000000-0000-4000-8000-000000000002");
  const auto tenant = id<TenantId>("11111111-1111-4111-8111-111111111111");
  VigilComponent c;
  c.component_id = api;
  c.tenant_id = tenant;
  c.workspace_id = id<WorkspaceId>("22222222-2222-4222-8222-222222222222");
  c.product_id = *Slug::from("saltline");
  // The name holds a quote, a newline, a tab, a raw control byte and a non-ASCII character, so a
  // writer has to escape or pass through each one correctly.
  c.name = "api \"edge\"\n\tline\x01/é";
  c.component_type = ComponentType::GatewayWorker;
  c.status = ComponentStatus::PartialOutage;
  c.dependencies = {db};
  c.created_at = at("2024-05-01T10:00:00Z");
  c.updated_at = at("2024-05-01T10:05:00Z");
  s.components[api] = c;
  // c is reused for db: the tenant, workspace, product, status and times carry over from api,
  // while its dependencies are cleared so db depends on nothing.
  c.component_id = db;
  c.name = "db";
  c.region = "eu-west";
  c.component_type = ComponentType::Database;
  c.dependencies.clear();
  // 65535 is the largest 16-bit unsigned value.
  c.contract_version = 65535;
  s.components[db] = c;

  const auto source = id<SourceId>("33333333-3333-4333-8333-333333333333");
  // A negative number and the largest 64-bit unsigned value exercise both ends of the numeric
  // range.
  s.sources[source] = HeartbeatSource{source, api, -5, 30, at("2024-05-01T10:04:00Z"),
                                      18446744073709551615u};
  // The names are given out of alphabetical order.
  s.metadata_allowlist[source] = {"queue_depth", "queue", "b"};

  const auto incident = id<IncidentId>("44444444-4444-4444-8444-444444444444");
  Incident i;
  i.incident_id = incident;
  i.tenant_id = tenant;
  i.title = "api is PartialOutage";
  i.severity = IncidentSeverity::Major;
  i.status = IncidentStatus::Acknowledged;
  i.affected_components = {api};
  i.started_at = at("2024-05-01T10:05:00Z");
  i.acknowledged_at = at("2024-05-01T10:06:00Z");
  i.summary_redacted = "component entered PartialOutage";
  // The first entry has equal from and to statuses. The writer emits each entry as an [at, from,
  // to] array.
  i.timeline = {{at("2024-05-01T10:05:00Z"), IncidentStatus::Open, IncidentStatus::Open},
                {at("2024-05-01T10:06:00Z"), IncidentStatus::Open, IncidentStatus::Acknowledged}};
  s.incidents[incident] = i;

  const auto rule = id<RuleId>("55555555-5555-4555-8555-555555555555");
  // Both rules share one RuleId, and both alerts point to it. The two rules also differ in their
  // enabled flag, their target kind (one without a reference, one with) and a -1 numeric field.
  s.rules.push_back(AlertRule{rule, tenant, "degraded-or-worse", true, api, ComponentStatus::Degraded,
                              IncidentSeverity::Major, 300, KeldeskNotification{}});
  s.rules.push_back(AlertRule{rule, tenant, "mail", false, db, ComponentStatus::MajorOutage,
                              IncidentSeverity::Critical, -1, SmtpByReference{"vault/smtp"}});
  // The two alerts differ in status, severity, target kind and their final flag.
  s.alerts.push_back(AlertEvent{id<AlertId>("66666666-6666-4666-8666-666666666666"), rule, api,
                                ComponentStatus::PartialOutage, IncidentSeverity::Major,
                                at("2024-05-01T10:07:00Z"), QuillonTask{"tpl"}, false});
  s.alerts.push_back(AlertEvent{id<AlertId>("77777777-7777-4777-8777-777777777777"), rule, api,
                                ComponentStatus::Degraded, IncidentSeverity::Minor,
                                at("2024-05-01T10:08:00Z"), FerrowSignedWebhook{"hook"}, true});
  // The window covers both components for one hour.
  s.windows.push_back(MaintenanceWindow{id<WindowId>("88888888-8888-4888-8888-888888888888"), tenant,
                                        "planned maintenance", {api, db},
                                        at("2024-05-01T10:00:00Z"), at("2024-05-01T11:00:00Z")});
  return s;
}

}  // namespace velkin_contracts::testing
