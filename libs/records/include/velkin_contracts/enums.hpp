// The four enumerations of the health model. Values compare by position; each has a
// lower-case text form (the only one read and written) and the two statuses a label:
//
//   to_text(ComponentStatus::PartialOutage);           // "partial_outage"
//   label(ComponentStatus::PartialOutage);             // "PartialOutage"
//   from_text<ComponentStatus>("degraded");            // ComponentStatus::Degraded
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin_contracts {

enum class ComponentStatus : std::uint8_t {
  Operational,
  Degraded,
  PartialOutage,
  MajorOutage,
  Maintenance,
  Unknown,
  Disabled,
};

enum class ComponentType : std::uint8_t {
  Api,
  Worker,
  Scheduler,
  Database,
  Cache,
  Queue,
  GatewayWorker,
  Connector,
  Storage,
  BackupJob,
  ScanJob,
  UpdateRollout,
  WorkflowEngine,
  PolicyEngine,
  TrustEngine,
  ExternalDependency,
};

enum class IncidentSeverity : std::uint8_t { Info, Minor, Major, Critical };

enum class IncidentStatus : std::uint8_t {
  Open,
  Acknowledged,
  Investigating,
  Mitigating,
  Monitoring,
  Resolved,
  Cancelled,
};

template <class E>
struct EnumTexts;

template <>
struct EnumTexts<ComponentStatus> {
  static constexpr std::string_view kTypeName = "ComponentStatus";
  static constexpr std::array<std::string_view, 7> kTexts = {
      "operational", "degraded", "partial_outage", "major_outage", "maintenance", "unknown",
      "disabled"};
  static constexpr std::array<std::string_view, 7> kLabels = {
      "Operational", "Degraded", "PartialOutage", "MajorOutage", "Maintenance", "Unknown",
      "Disabled"};
  // In words, for people.
  static constexpr std::array<std::string_view, 7> kWords = {
      "operational", "degraded", "partial outage", "major outage", "maintenance", "unknown",
      "disabled"};
};

template <>
struct EnumTexts<ComponentType> {
  static constexpr std::string_view kTypeName = "ComponentType";
  static constexpr std::array<std::string_view, 16> kTexts = {
      "api",         "worker",    "scheduler",      "database",        "cache",
      "queue",       "gateway_worker", "connector", "storage",         "backup_job",
      "scan_job",    "update_rollout", "workflow_engine", "policy_engine", "trust_engine",
      "external_dependency"};
};

template <>
struct EnumTexts<IncidentSeverity> {
  static constexpr std::string_view kTypeName = "IncidentSeverity";
  static constexpr std::array<std::string_view, 4> kTexts = {"info", "minor", "major", "critical"};
};

template <>
struct EnumTexts<IncidentStatus> {
  static constexpr std::string_view kTypeName = "IncidentStatus";
  static constexpr std::array<std::string_view, 7> kTexts = {
      "open", "acknowledged", "investigating", "mitigating", "monitoring", "resolved", "cancelled"};
  static constexpr std::array<std::string_view, 7> kLabels = {
      "Open", "Acknowledged", "Investigating", "Mitigating", "Monitoring", "Resolved", "Cancelled"};
};

template <class E>
[[nodiscard]] constexpr std::string_view to_text(E value) {
  return EnumTexts<E>::kTexts[static_cast<std::size_t>(value)];
}

template <class E>
[[nodiscard]] constexpr std::string_view label(E value) {
  return EnumTexts<E>::kLabels[static_cast<std::size_t>(value)];
}

// The status in words for people: "major outage", "partial outage", "degraded", ...
[[nodiscard]] constexpr std::string_view words(ComponentStatus value) {
  return EnumTexts<ComponentStatus>::kWords[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match of a text form.
template <class E>
[[nodiscard]] constexpr std::optional<E> from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::kTexts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every value's text, in declaration order.
template <class E>
[[nodiscard]] std::vector<std::string> all_texts() {
  std::vector<std::string> out;
  for (const auto t : EnumTexts<E>::kTexts) out.emplace_back(t);
  return out;
}

// The text form of any spelling people use: "major_outage", "major-outage", "Major outage",
// "MajorOutage", "MAJOR OUTAGE". Words are split at blanks, hyphens, underscores and where a
// capital follows a small letter, then joined with "_" in lower case.
[[nodiscard]] std::string text_form_of(std::string_view spelling);

// A value by any such spelling (from_text stays exact: velkinctl takes only the text form).
template <class E>
[[nodiscard]] std::optional<E> from_any_spelling(std::string_view spelling) {
  return from_text<E>(text_form_of(spelling));
}

// The text form of a value spelled any such way; the spelling as typed when it names none (for
// the handler that takes the text form to refuse).
template <class E>
[[nodiscard]] std::string text_form_or_as_typed(const std::string& spelling) {
  const auto value = from_any_spelling<E>(spelling);
  return value ? std::string(to_text(*value)) : spelling;
}

// "one of `a`, `b`, ..." listing every text form in position order.
[[nodiscard]] std::string one_of(const std::string_view* texts, std::size_t count);

template <class E>
[[nodiscard]] std::string expected_variants() {
  return one_of(EnumTexts<E>::kTexts.data(), EnumTexts<E>::kTexts.size());
}

// "unknown variant `{}`, expected {}" with the full list of `E`'s text forms.
[[nodiscard]] std::string unknown_variant_message(std::string_view found, const std::string& expected);

template <class E>
[[nodiscard]] std::string unknown_variant_message(std::string_view found) {
  return unknown_variant_message(found, expected_variants<E>());
}

}  // namespace velkin_contracts
