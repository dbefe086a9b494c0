// One description per record: its name in messages and its fields in declaration order, each
// with its key and member. The reader, the writer and the positional form all walk these, so a
// field is added in one line and a key cannot be paired with the wrong member.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "velkin_contracts/state.hpp"

namespace velkin_contracts::fields {

// One field of a record: the key it has in JSON and a pointer to the member that holds it. Type is
// the member's type, and kMayBeAbsent reads it.
template <class Record, class T>
struct Field {
  using Type = T;
  // The field's key in the JSON object.
  std::string_view name;
  T Record::*member;
};

// True only for std::optional, through the partial specialization below; the reader also uses it
// to treat null as empty.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A field may be absent from a record's object exactly when its type is optional.
template <class F>
inline constexpr bool kMayBeAbsent = kIsOptional<typename F::Type>;

// A record's name and its fields in order. kCount is known at compile time, which lets the reader
// size its member table and lets visit_at cover every index.
template <class Record, class... Fs>
struct Description {
  std::string_view name;  // as messages name the record: "struct VigilComponent"
  std::tuple<Fs...> fields;
  static constexpr std::size_t kCount = sizeof...(Fs);
};

// Record and T are deduced from the member pointer, so field("name", &VigilComponent::name) needs
// no template arguments.
template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
  return {name, member};
}

// Record is given explicitly, so that Description carries it even though it is not a parameter.
template <class Record, class... Fs>
constexpr Description<Record, Fs...> describe(std::string_view name, Fs... fs) {
  return {name, std::tuple<Fs...>{fs...}};
}

// Calls f(field) for each field in order.
template <class D, class F>
constexpr void for_each(const D& d, F&& f) {
  // A comma fold evaluates left to right, so f sees the fields in declaration order.
  std::apply([&](const auto&... each) { (f(each), ...); }, d.fields);
}

// Calls f(field) for the field at `index` (a run-time value below D::kCount) and returns its result.
template <class D, class F>
constexpr auto visit_at(const D& d, std::size_t index, F&& f) {
  using Result = decltype(f(std::get<0>(d.fields)));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Result result{};
    ((index == I ? (void)(result = f(std::get<I>(d.fields))) : void()), ...);
    return result;
  }(std::make_index_sequence<D::kCount>{});
}

// Only declared: reading or writing a record without a VELKIN_RECORD below fails to compile.
template <class Record>
struct Of;  // Of<Record>::kDescription: the record's description

// Specializes Of for one record, with the name "struct " followed by the record, for example
// "struct VigilComponent". The positional form reads array elements in the order given here. The
// reader keeps one bit per field in a 32-bit mask, so a record has at most 32 fields.
#define VELKIN_RECORD(Record, ...)                                                   \
  template <>                                                                        \
  struct Of<Record> {                                                                \
    static constexpr auto kDescription = describe<Record>("struct " #Record, __VA_ARGS__); \
  }

// Twelve fields. Only region is std::optional, so only its key may be missing from the object.
VELKIN_RECORD(VigilComponent, field("contract_version", &VigilComponent::contract_version),
              field("component_id", &VigilComponent::component_id),
              field("tenant_id", &VigilComponent::tenant_id),
              field("workspace_id", &VigilComponent::workspace_id),
              field("product_id", &VigilComponent::product_id), field("name", &VigilComponent::name),
              field("component_type", &VigilComponent::component_type),
              field("region", &VigilComponent::region), field("status", &VigilComponent::status),
              field("dependencies", &VigilComponent::dependencies),
              field("created_at", &VigilComponent::created_at),
              field("updated_at", &VigilComponent::updated_at));

// last_seen_at is the only field that may be missing.
VELKIN_RECORD(HeartbeatSource, field("source_id", &HeartbeatSource::source_id),
              field("component_id", &HeartbeatSource::component_id),
              field("expected_interval_seconds", &HeartbeatSource::expected_interval_seconds),
              field("grace_period_seconds", &HeartbeatSource::grace_period_seconds),
              field("last_seen_at", &HeartbeatSource::last_seen_at),
              field("last_sequence", &HeartbeatSource::last_sequence));

// acknowledged_at and resolved_at may be missing. The timeline's entries are each read as a
// three-element tuple.
VELKIN_RECORD(Incident, field("incident_id", &Incident::incident_id),
              field("tenant_id", &Incident::tenant_id), field("title", &Incident::title),
              field("severity", &Incident::severity), field("status", &Incident::status),
              field("affected_components", &Incident::affected_components),
              field("started_at", &Incident::started_at),
              field("acknowledged_at", &Incident::acknowledged_at),
              field("resolved_at", &Incident::resolved_at),
              field("summary_redacted", &Incident::summary_redacted),
              field("timeline", &Incident::timeline));

// Every AlertRule field is required, the target included.
VELKIN_RECORD(AlertRule, field("rule_id", &AlertRule::rule_id), field("tenant_id", &AlertRule::tenant_id),
              field("name", &AlertRule::name), field("enabled", &AlertRule::enabled),
              field("component_id", &AlertRule::component_id),
              field("trigger_at", &AlertRule::trigger_at), field("severity", &AlertRule::severity),
              field("cooldown_seconds", &AlertRule::cooldown_seconds),
              field("target", &AlertRule::target));

// Every AlertEvent field is required.
VELKIN_RECORD(AlertEvent, field("alert_id", &AlertEvent::alert_id), field("rule_id", &AlertEvent::rule_id),
              field("component_id", &AlertEvent::component_id),
              field("status_seen", &AlertEvent::status_seen), field("severity", &AlertEvent::severity),
              field("fired_at", &AlertEvent::fired_at), field("target", &AlertEvent::target),
              field("acknowledged", &AlertEvent::acknowledged));

// Every MaintenanceWindow field is required.
VELKIN_RECORD(MaintenanceWindow, field("window_id", &MaintenanceWindow::window_id),
              field("tenant_id", &MaintenanceWindow::tenant_id),
              field("title", &MaintenanceWindow::title),
              field("affected_components", &MaintenanceWindow::affected_components),
              field("starts_at", &MaintenanceWindow::starts_at),
              field("ends_at", &MaintenanceWindow::ends_at));

// The whole state is read as one record through this description, so all seven members must be
// present.
VELKIN_RECORD(VigilState, field("components", &VigilState::components),
              field("sources", &VigilState::sources),
              field("metadata_allowlist", &VigilState::metadata_allowlist),
              field("incidents", &VigilState::incidents), field("rules", &VigilState::rules),
              field("alerts", &VigilState::alerts), field("windows", &VigilState::windows));

#undef VELKIN_RECORD

}  // namespace velkin_contracts::fields
