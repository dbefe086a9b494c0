// Freshness and effective status.
//
// apply_freshness marks `unknown` every component (unless `disabled`) whose heartbeat source
// has been silent for longer than its interval plus grace, or has never been heard.
//
// The effective status of a component is its stored status, overridden by an active
// maintenance window that lists it, and raised from operational to degraded by any failing
// dependency (missing, or stored as partial_outage, major_outage or unknown).
#pragma once

#include <vector>

#include "velkin_contracts/state.hpp"

namespace velkin_engine {

void apply_freshness(velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& now);

// `unknown` for an id that is not in `components`.
[[nodiscard]] velkin_contracts::ComponentStatus effective_status(
    const velkin_contracts::VigilState& state, const velkin_contracts::ComponentId& component_id,
    const velkin_contracts::Timestamp& at);

// The effective status of every component, in the order of `state.components`; the same values
// as effective_status one by one, with maintenance decided once for all components.
[[nodiscard]] std::vector<velkin_contracts::ComponentStatus> effective_statuses(
    const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& at);

// Whether a status is degraded, partial_outage or major_outage: the statuses that open
// incidents and fire alerts.
[[nodiscard]] constexpr bool is_alertable(velkin_contracts::ComponentStatus status) {
  using velkin_contracts::ComponentStatus;
  return status == ComponentStatus::Degraded || status == ComponentStatus::PartialOutage ||
         status == ComponentStatus::MajorOutage;
}

}  // namespace velkin_engine
