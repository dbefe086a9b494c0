// The records of the health model, each with its fields in declaration order (which is
// also the order of their keys in the state file).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "brask_contracts/ids.hpp"
#include "brask_contracts/slug.hpp"
#include "brask_contracts/timestamp.hpp"
#include "velkin_contracts/enums.hpp"
#include "velkin_contracts/ids.hpp"

namespace velkin_contracts {

using brask_contracts::ids::Slug;
using brask_contracts::ids::TenantId;
using brask_contracts::ids::WorkspaceId;
using brask_contracts::time::Timestamp;

struct VigilComponent {
  std::uint16_t contract_version = 1;
  ComponentId component_id;
  TenantId tenant_id;
  WorkspaceId workspace_id;
  Slug product_id;
  std::string name;
  ComponentType component_type = ComponentType::Api;
  std::optional<std::string> region;
  ComponentStatus status = ComponentStatus::Unknown;
  std::set<ComponentId> dependencies;
  Timestamp created_at;
  Timestamp updated_at;

  bool operator==(const VigilComponent&) const = default;
};

struct HeartbeatSource {
  SourceId source_id;
  ComponentId component_id;
  std::int64_t expected_interval_seconds = 0;
  std::int64_t grace_period_seconds = 0;
  std::optional<Timestamp> last_seen_at;
  std::uint64_t last_sequence = 0;

  bool operator==(const HeartbeatSource&) const = default;
};

// One status change of an incident: when, from which status, to which.
struct TimelineEntry {
  Timestamp at;
  IncidentStatus from = IncidentStatus::Open;
  IncidentStatus to = IncidentStatus::Open;

  bool operator==(const TimelineEntry&) const = default;
};

struct Incident {
  IncidentId incident_id;
  TenantId tenant_id;
  std::string title;
  IncidentSeverity severity = IncidentSeverity::Info;
  IncidentStatus status = IncidentStatus::Open;
  std::set<ComponentId> affected_components;
  Timestamp started_at;
  std::optional<Timestamp> acknowledged_at;
  std::optional<Timestamp> resolved_at;
  std::string summary_redacted;
  std::vector<TimelineEntry> timeline;

  bool operator==(const Incident&) const = default;
};

// Where an alert is sent; the three data-carrying variants name a template, an endpoint or a
// secret by reference.
struct KeldeskNotification {
  bool operator==(const KeldeskNotification&) const = default;
};
struct QuillonTask {
  std::string template_reference;
  bool operator==(const QuillonTask&) const = default;
};
struct FerrowSignedWebhook {
  std::string endpoint_reference;
  bool operator==(const FerrowSignedWebhook&) const = default;
};
struct SmtpByReference {
  std::string secret_reference;
  bool operator==(const SmtpByReference&) const = default;
};
using NotifyTarget =
    std::variant<KeldeskNotification, QuillonTask, FerrowSignedWebhook, SmtpByReference>;

struct AlertRule {
  RuleId rule_id;
  TenantId tenant_id;
  std::string name;
  bool enabled = true;
  ComponentId component_id;
  ComponentStatus trigger_at = ComponentStatus::Degraded;
  IncidentSeverity severity = IncidentSeverity::Major;
  std::int64_t cooldown_seconds = 0;
  NotifyTarget target;

  bool operator==(const AlertRule&) const = default;
};

struct AlertEvent {
  AlertId alert_id;
  RuleId rule_id;
  ComponentId component_id;
  ComponentStatus status_seen = ComponentStatus::Degraded;
  IncidentSeverity severity = IncidentSeverity::Major;
  Timestamp fired_at;
  NotifyTarget target;
  bool acknowledged = false;

  bool operator==(const AlertEvent&) const = default;
};

struct MaintenanceWindow {
  WindowId window_id;
  TenantId tenant_id;
  std::string title;
  std::set<ComponentId> affected_components;
  Timestamp starts_at;
  Timestamp ends_at;

  // Whether `at` lies within [starts_at, ends_at], both bounds included. Membership in
  // affected_components is the caller's concern.
  [[nodiscard]] bool active_at(const Timestamp& at) const {
    return !at.is_before(starts_at) && !at.is_after(ends_at);
  }

  bool operator==(const MaintenanceWindow&) const = default;
};

// One heartbeat as the engine receives it; never stored.
struct HeartbeatEvent {
  ComponentId component_id;
  SourceId source_id;
  std::uint64_t sequence = 0;
  ComponentStatus status = ComponentStatus::Operational;
  std::map<std::string, std::string> metadata;
  Timestamp observed_at;
};

}  // namespace velkin_contracts
