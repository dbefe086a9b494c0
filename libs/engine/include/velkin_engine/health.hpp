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
#include "velkin_engine/sources.hpp"

namespace velkin_engine {

// The effective statuses of one document at one instant. Maintenance and which components fail
// their dependents are decided once, when the view is made, so that asking about each component
// costs lookups in sorted arrays rather than walks through the windows and the tree. The view
// refers to the document, which must outlive it and stay unchanged.
class EffectiveStatus {
 public:
  // Of the document as it stands.
  EffectiveStatus(const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& at);
  // Of the document as the freshness pass would leave it: the components in `overdue` (in id
  // order, as overdue_components gives them) read as unknown unless disabled. The document is
  // not changed.
  EffectiveStatus(const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& at,
                  const std::vector<velkin_contracts::ComponentId>& overdue);

  // `unknown` for an id that is not in `components`.
  [[nodiscard]] velkin_contracts::ComponentStatus of(const velkin_contracts::ComponentId& id) const;
  // For a component of the document, found already.
  [[nodiscard]] velkin_contracts::ComponentStatus of(const velkin_contracts::ComponentId& id,
                                                     const velkin_contracts::VigilComponent& component) const;
  // Its stored status as this view reads it.
  [[nodiscard]] velkin_contracts::ComponentStatus stored(const velkin_contracts::ComponentId& id,
                                                         const velkin_contracts::VigilComponent& component) const;
  // The dependencies that raise its status to degraded: missing ones, and those read as
  // partial_outage, major_outage or unknown.
  [[nodiscard]] std::vector<velkin_contracts::ComponentId> failing_dependencies(
      const velkin_contracts::VigilComponent& component) const;
  // Whether one of its heartbeat sources is overdue: known to a view made with the overdue
  // components (statuses_at), false in one of the document as it stands.
  [[nodiscard]] bool overdue(const velkin_contracts::ComponentId& id) const;
  // The same for the component at `position` in the order of `components`, without a search:
  // for walks in that order.
  [[nodiscard]] velkin_contracts::ComponentStatus of_at(std::size_t position,
                                                        const velkin_contracts::VigilComponent& component) const;
  [[nodiscard]] velkin_contracts::ComponentStatus stored_at(std::size_t position,
                                                            const velkin_contracts::VigilComponent& component) const;
  [[nodiscard]] bool overdue_at(std::size_t position) const { return components_[position].overdue; }

 private:
  struct Known {
    velkin_contracts::ComponentId id;
    bool failing;  // read as partial_outage, major_outage or unknown
    bool overdue;
  };
  // A dependency that is missing or failing.
  [[nodiscard]] bool fails(const velkin_contracts::ComponentId& id) const;
  [[nodiscard]] const Known* known(const velkin_contracts::ComponentId& id) const;
  [[nodiscard]] velkin_contracts::ComponentStatus effective(const velkin_contracts::ComponentId& id,
                                                            const velkin_contracts::VigilComponent& component,
                                                            velkin_contracts::ComponentStatus stored) const;

  const velkin_contracts::VigilState& state_;
  bool fresh_;                                                  // made with the overdue components
  std::vector<velkin_contracts::ComponentId> in_maintenance_;  // sorted, without repeats
  std::vector<Known> components_;                               // every component, in id order
};

// The same statuses (the freshness pass applied in the view, or not), found one component at a time
// through an index of the document's sources, with nothing computed for all components
// beforehand: for a walk done in pieces, between which the document's records may change.
// Valid while no component, source or window is added or removed.
class StatusLookup {
 public:
  StatusLookup(const velkin_contracts::VigilState& state, const SourceIndex& sources,
               const velkin_contracts::Timestamp& at);
  // Of the document as it stands, without the freshness pass (as an evaluation right after a beat
  // sees it).
  StatusLookup(const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& at);
  [[nodiscard]] velkin_contracts::ComponentStatus of(const velkin_contracts::ComponentId& id,
                                                     const velkin_contracts::VigilComponent& component) const;
  // Its stored status as this view reads it, whether one of its sources is overdue, and the
  // dependencies that raise its status to degraded, as EffectiveStatus says them.
  [[nodiscard]] velkin_contracts::ComponentStatus stored(const velkin_contracts::ComponentId& id,
                                                         const velkin_contracts::VigilComponent& component) const;
  [[nodiscard]] bool overdue(const velkin_contracts::ComponentId& id) const;
  [[nodiscard]] std::vector<velkin_contracts::ComponentId> failing_dependencies(
      const velkin_contracts::VigilComponent& component) const;
  // Whether an active maintenance window lists it.
  [[nodiscard]] bool in_maintenance(const velkin_contracts::ComponentId& id) const;

 private:
  [[nodiscard]] bool fails(const velkin_contracts::ComponentId& dependency) const;
  const velkin_contracts::VigilState& state_;
  const SourceIndex* sources_;  // none: nothing is overdue
  velkin_contracts::Timestamp at_;
  std::vector<velkin_contracts::ComponentId> in_maintenance_;  // sorted, without repeats
};

// Whether a source has been silent for longer than its interval plus grace, or never heard.
[[nodiscard]] bool is_overdue(const velkin_contracts::HeartbeatSource& source, const velkin_contracts::Timestamp& now);

// The components with a heartbeat source silent for longer than its interval plus grace, or
// never heard, in id order without repeats: those the freshness pass marks unknown (unless
// disabled). A component without a source is never overdue.
[[nodiscard]] std::vector<velkin_contracts::ComponentId> overdue_components(const velkin_contracts::VigilState& state,
                                                                           const velkin_contracts::Timestamp& now);

// The statuses at an instant as `velkinctl status` would show them, for views that only read:
// the freshness pass applied in the view, not to the document, which needs no copy.
[[nodiscard]] EffectiveStatus statuses_at(const velkin_contracts::VigilState& state,
                                          const velkin_contracts::Timestamp& at);

// Returns the components it marked, in id order.
std::vector<velkin_contracts::ComponentId> apply_freshness(velkin_contracts::VigilState& state,
                                                           const velkin_contracts::Timestamp& now);
// Marks these components (in id order) unknown as of `at`, as the freshness pass does.
void mark_unknown(velkin_contracts::VigilState& state, const std::vector<velkin_contracts::ComponentId>& components,
                  const velkin_contracts::Timestamp& at);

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
