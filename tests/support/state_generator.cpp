/*
 * Builds a VigilState from a DocumentSize and a seed, drawing every value from one 64-bit Mersenne
 * Twister inside Generator, so the same size and seed always give the same document. Components
 * are made first and their ids collected; incidents, rules, alerts and windows then pick
 * references from those ids, and alerts also from the rule ids. Because all sections share one
 * stream, adding, removing or reordering any draw changes every value after it.
 */
#include "state_generator.hpp"

#include <random>
#include <vector>

#include "velkin_contracts/defaults.hpp"

namespace velkin_generator {

using namespace velkin_contracts;

// Counts are truncated toward zero: about_megabytes(2) gives 1400 components, 34 incidents, 34
// rules, 1400 alerts and 34 windows, and 0.5 gives 350, 8, 8, 350 and 8.
DocumentSize DocumentSize::about_megabytes(double megabytes) {
  // Per megabyte: ~700 components (with source and allowlist) take about 2/3 of the bytes,
  // ~700 alert events most of the rest.
  const auto per_mb = [&](double n) { return static_cast<std::size_t>(n * megabytes); };
  return DocumentSize{per_mb(700), per_mb(17), per_mb(17), per_mb(700), per_mb(17)};
}

namespace {

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  template <class IdType>
  IdType id() {
    brask_contracts::ids::Uuid::Bytes bytes;
    // Each byte takes the low eight bits of a 64-bit draw; then byte 6's high nibble becomes 4 and
    // byte 8's top two bits 10, the layout RFC 4122 gives random version-4 UUIDs.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random_());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return IdType(brask_contracts::ids::Uuid(bytes));
  }

  // For n of 0 it returns 0 without drawing, so no modulo by zero happens and the stream is not
  // advanced.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }

  // A whole second within the 30 days after base_, added with saturation.
  Timestamp time() { return base_.saturating_add_seconds(static_cast<std::int64_t>(below(86400 * 30))); }

  std::string name(const char* prefix) { return std::string(prefix) + "-" + std::to_string(below(1000000)); }

  template <class E>
  E pick(std::size_t count) {
    // The cast gives a declared value of E only when E has one for every number below count.
    return static_cast<E>(below(count));
  }

 private:
  std::mt19937_64 random_;
  Timestamp base_ = *Timestamp::from_str("2026-01-01T00:00:00Z");
};

NotifyTarget target(Generator& g) {
  // Each of the four targets comes with equal chance, and three of them draw a further name.
  switch (g.below(4)) {
    case 0: return KeldeskNotification{};
    case 1: return QuillonTask{g.name("template")};
    case 2: return FerrowSignedWebhook{g.name("endpoint")};
    default: return SmtpByReference{g.name("secret")};
  }
}

}  // namespace

VigilState generate_state(const DocumentSize& size, std::uint64_t seed) {
  Generator g(seed);
  VigilState state;
  std::vector<ComponentId> ids;
  ids.reserve(size.components);
  // All records share this single tenant.
  const auto tenant = g.id<TenantId>();
  const auto product = *Slug::from("saltline");
  for (std::size_t i = 0; i < size.components; ++i) {
    VigilComponent c;
    c.component_id = g.id<ComponentId>();
    c.tenant_id = tenant;
    c.workspace_id = g.id<WorkspaceId>();
    c.product_id = product;
    c.name = g.name("service");
    c.component_type = g.pick<ComponentType>(16);
    // About one component in four gets a region.
    if (g.below(4) == 0) c.region = "eu-west-1";
    c.status = g.pick<ComponentStatus>(7);
    // Draws zero to two dependencies from ids made earlier, so dependencies only point backwards
    // and the first component has none.
    for (std::size_t d = g.below(3); d > 0 && !ids.empty(); --d) c.dependencies.insert(ids[g.below(ids.size())]);
    c.created_at = g.time();
    c.updated_at = g.time();
    ids.push_back(c.component_id);
    const SourceId source = g.id<SourceId>();
    // Each component gets exactly one source on the default interval and grace; about one in eight
    // has never been seen.
    state.sources[source] = HeartbeatSource{
        .source_id = source,
        .component_id = c.component_id,
        .expected_interval_seconds = defaults::kHeartbeatIntervalSeconds,
        .grace_period_seconds = defaults::kGracePeriodSeconds,
        .last_seen_at = g.below(8) == 0 ? std::nullopt : std::optional(g.time()),
        .last_sequence = g.below(100000)};
    // The allowlist is keyed by the same source id, holding only the default key.
    state.metadata_allowlist[source] = {std::string(defaults::kMetadataKey)};
    state.components[c.component_id] = std::move(c);
  }
  for (std::size_t i = 0; i < size.incidents; ++i) {
    Incident incident;
    incident.incident_id = g.id<IncidentId>();
    incident.tenant_id = tenant;
    incident.title = g.name("service") + " is Degraded";
    incident.severity = g.pick<IncidentSeverity>(4);
    incident.status = g.pick<IncidentStatus>(7);
    // Without components an incident affects none.
    if (!ids.empty()) incident.affected_components = {ids[g.below(ids.size())]};
    incident.started_at = g.time();
    incident.summary_redacted = "component entered Degraded";
    // The acknowledgement's time is a separate random draw, so it can fall before started_at.
    incident.timeline = {{incident.started_at, IncidentStatus::Open, IncidentStatus::Open},
                         {g.time(), IncidentStatus::Open, IncidentStatus::Acknowledged}};
    state.incidents[incident.incident_id] = std::move(incident);
  }
  std::vector<RuleId> rule_ids;
  for (std::size_t i = 0; i < size.rules; ++i) {
    // About nine rules in ten are enabled; with no components the rule points at a default
    // ComponentId.
    AlertRule rule{.rule_id = g.id<RuleId>(),
                   .tenant_id = tenant,
                   .name = "degraded-or-worse",
                   .enabled = g.below(10) != 0,
                   .component_id = ids.empty() ? ComponentId{} : ids[g.below(ids.size())],
                   .trigger_at = ComponentStatus::Degraded,
                   .severity = IncidentSeverity::Major,
                   .cooldown_seconds = defaults::kAlertCooldownSeconds,
                   .target = target(g)};
    rule_ids.push_back(rule.rule_id);
    state.rules.push_back(std::move(rule));
  }
  state.alerts.reserve(size.alerts);
  for (std::size_t i = 0; i < size.alerts; ++i) {
    // With no rules an alert gets a fresh random rule id that matches no rule.
    state.alerts.push_back(AlertEvent{g.id<AlertId>(),
                                      rule_ids.empty() ? g.id<RuleId>() : rule_ids[g.below(rule_ids.size())],
                                      ids.empty() ? ComponentId{} : ids[g.below(ids.size())],
                                      ComponentStatus::Degraded, IncidentSeverity::Major, g.time(),
                                      target(g), g.below(2) == 0});
  }
  for (std::size_t i = 0; i < size.windows; ++i) {
    MaintenanceWindow w{.window_id = g.id<WindowId>(),
                        .tenant_id = tenant,
                        .title = std::string(defaults::kMaintenanceTitle),
                        .affected_components = {},
                        .starts_at = g.time(),
                        .ends_at = {}};
    // Windows last one hour; ends_at is set after construction because it depends on starts_at.
    w.ends_at = w.starts_at.saturating_add_seconds(3600);
    // One to three picks, made only when components exist.
    for (std::size_t k = 1 + g.below(3); k > 0 && !ids.empty(); --k) w.affected_components.insert(ids[g.below(ids.size())]);
    state.windows.push_back(std::move(w));
  }
  return state;
}

}  // namespace velkin_generator
