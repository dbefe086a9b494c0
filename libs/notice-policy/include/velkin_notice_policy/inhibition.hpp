// Inhibition by dependencies: the notices of a component's outage are held while the failure
// that reaches it through its dependencies has a root that is spoken for already: a failing
// dependency (however far) in an active maintenance window, or whose outage is being told; or,
// for a component that does not fail by itself, a dependency never heard (a new component whose
// sender is not wired yet). The nearest such dependency is the root. When it is over, what still
// fails among those it held is told.
#pragma once

#include <optional>
#include <set>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_engine/sources.hpp"
#include "velkin_notice_policy/threads.hpp"

namespace velkin_notice_policy {

class Inhibition {
 public:
  // `threads`: the outages told so far; `heard`: the components ever heard, beside those whose
  // sources have a beat now. Refers to all of them, which must outlive it.
  Inhibition(const velkin_contracts::VigilState& state, const velkin_engine::SourceIndex& sources, const Threads& threads,
             const std::set<velkin_contracts::ComponentId>& heard, const velkin_contracts::Timestamp& now);

  // The outages told, as the document alone says them, for a program that reads the state
  // (velkin): those of the components at or above the trigger of an enabled rule of theirs now.
  [[nodiscard]] static Threads told_as_the_state_says(const velkin_contracts::VigilState& state,
                                                      const velkin_contracts::Timestamp& now);

  // The root holding the notices of the component's outages, or none.
  [[nodiscard]] std::optional<velkin_contracts::ComponentId> root_of(const velkin_contracts::ComponentId& component) const;
  // The statuses it reads, of the document at its instant.
  [[nodiscard]] const velkin_engine::StatusLookup& statuses() const { return statuses_; }
  // The component's outage is told from now on: it holds its dependents.
  void told(const velkin_contracts::ComponentId& component) { told_.insert(component); }

 private:
  [[nodiscard]] bool heard(const velkin_contracts::ComponentId& component) const;
  const velkin_contracts::VigilState& state_;
  const velkin_engine::SourceIndex& sources_;
  const std::set<velkin_contracts::ComponentId>& heard_;
  velkin_engine::StatusLookup statuses_;
  std::set<velkin_contracts::ComponentId> told_;
};

}  // namespace velkin_notice_policy
