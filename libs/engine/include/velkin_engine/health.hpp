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

// The effective statuses of one document at one instant. Maintenance and which components fail
// their dependents are decided once, when the view is made, so that asking about each component
// costs lookups in two sorted arrays rather than walks through the windows and the tree. The
// view refers to the document, which must outlive it and stay unchanged.
class EffectiveStatus {
 public:
  EffectiveStatus(const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& at);

  // `unknown` for an id that is not in `components`.
  [[nodiscard]] velkin_contracts::ComponentStatus of(const velkin_contracts::ComponentId& id) const;
  // For a component of the document, found already.
  [[nodiscard]] velkin_contracts::ComponentStatus of(const velkin_contracts::ComponentId& id,
                                                     const velkin_contracts::VigilComponent& component) const;

 private:
  struct Known {
    velkin_contracts::ComponentId id;
    bool failing;  // stored as partial_outage, major_outage or unknown
  };
  // A dependency that is missing or failing.
  [[nodiscard]] bool fails(const velkin_contracts::ComponentId& id) const;

  const velkin_contracts::VigilState& state_;
  std::vector<velkin_contracts::ComponentId> in_maintenance_;  // sorted, without repeats
  std::vector<Known> components_;                               // every component, in id order
};

// The dependencies that raise a component's status to degraded: missing ones, and those stored
// as partial_outage, major_outage or unknown.
[[nodiscard]] std::vector<velkin_contracts::ComponentId> failing_dependencies(
    const velkin_contracts::VigilState& state, const velkin_contracts::VigilComponent& component);

// Whether a source has been silent for longer than its interval plus grace, or never heard.
[[nodiscard]] bool is_overdue(const velkin_contracts::HeartbeatSource& source, const velkin_contracts::Timestamp& now);

void apply_freshness(velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& now);

// One component's effective status; `unknown` for an id that is not in `components`.
[[nodiscard]] velkin_contracts::ComponentStatus effective_status(
    const velkin_contracts::VigilState& state, const velkin_contracts::ComponentId& component_id,
    const velkin_contracts::Timestamp& at);

// Whether a status is degraded, partial_outage or major_outage: the statuses that open
// incidents and fire alerts.
[[nodiscard]] constexpr bool is_alertable(velkin_contracts::ComponentStatus status) {
  using velkin_contracts::ComponentStatus;
  return status == ComponentStatus::Degraded || status == ComponentStatus::PartialOutage ||
         status == ComponentStatus::MajorOutage;
}

}  // namespace velkin_engine
