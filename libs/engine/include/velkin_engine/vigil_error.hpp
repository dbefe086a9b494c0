// VigilError: the one error type of the health engine, each variant with a fixed message.
//
//   VigilError(StaleHeartbeat{5, 5}).message();  // "stale heartbeat: sequence 5 <= last seen 5"
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "velkin_contracts/enums.hpp"
#include "velkin_contracts/ids.hpp"

namespace velkin_engine {

// The component id that a heartbeat or incident lookup did not find among the registered
// components; the defaulted equality makes two such errors equal when they name the same id.
struct UnknownComponent {
  velkin_contracts::ComponentId component_id;
  bool operator==(const UnknownComponent&) const = default;
};
struct UnknownSource {
  velkin_contracts::SourceId source_id;
  bool operator==(const UnknownSource&) const = default;
};
struct MetadataKeyNotAllowed {
  std::string key;
  bool operator==(const MetadataKeyNotAllowed&) const = default;
};
// sequence is the one the refused heartbeat carried and last_seen the one its source already held;
// both start at zero.
struct StaleHeartbeat {
  std::uint64_t sequence = 0;
  std::uint64_t last_seen = 0;
  bool operator==(const StaleHeartbeat&) const = default;
};
struct UnknownIncident {
  velkin_contracts::IncidentId incident_id;
  bool operator==(const UnknownIncident&) const = default;
};
// The status the incident held and the one asked for; both start at open.
struct InvalidTransition {
  velkin_contracts::IncidentStatus from = velkin_contracts::IncidentStatus::Open;
  velkin_contracts::IncidentStatus to = velkin_contracts::IncidentStatus::Open;
  bool operator==(const InvalidTransition&) const = default;
};

class VigilError {
 public:
  using Variant = std::variant<UnknownComponent, UnknownSource, MetadataKeyNotAllowed,
                               StaleHeartbeat, UnknownIncident, InvalidTransition>;

  // Implicit, so each payload struct converts to a VigilError wherever one is expected; the
  // constraint admits only types the variant itself can be built from.
  template <class Payload>
    requires std::is_constructible_v<Variant, Payload&&>
  VigilError(Payload&& payload) : value_(std::forward<Payload>(payload)) {}  // NOLINT: implicit

  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] std::string message() const;

  // Equal when both hold the same alternative with equal payloads.
  bool operator==(const VigilError&) const = default;

 private:
  Variant value_;
};

}  // namespace velkin_engine
