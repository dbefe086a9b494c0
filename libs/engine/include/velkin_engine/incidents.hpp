// The incident lifecycle. An incident opens for a component whose effective status is
// degraded, partial_outage or major_outage while none is open for it, and then moves:
//
//   open -> acknowledged -> {investigating, mitigating, monitoring}* -> resolved | cancelled
//
// acknowledged only straight from open, never back to open, nothing out of resolved or
// cancelled; the three working statuses follow one another in any order.
#pragma once

#include <expected>
#include <optional>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/vigil_error.hpp"

namespace velkin_engine {

// Whether an incident in this status is still open: up to monitoring, not resolved or cancelled.
[[nodiscard]] constexpr bool is_open(velkin_contracts::IncidentStatus status) {
  return status != velkin_contracts::IncidentStatus::Resolved &&
         status != velkin_contracts::IncidentStatus::Cancelled;
}

// The new incident's id, or std::nullopt when none was needed; UnknownComponent when the
// component is not registered.
[[nodiscard]] std::expected<std::optional<velkin_contracts::IncidentId>, VigilError>
open_incident_if_needed(velkin_contracts::VigilState& state,
                        const velkin_contracts::ComponentId& component_id,
                        const velkin_contracts::Timestamp& now);

// Whether the state machine allows moving from `from` to `to`.
[[nodiscard]] bool transition_allowed(velkin_contracts::IncidentStatus from,
                                      velkin_contracts::IncidentStatus to);

// UnknownIncident or InvalidTransition leave the incident unchanged.
[[nodiscard]] std::expected<void, VigilError> transition_incident(
    velkin_contracts::VigilState& state, const velkin_contracts::IncidentId& incident_id,
    velkin_contracts::IncidentStatus to, const velkin_contracts::Timestamp& at);

}  // namespace velkin_engine
