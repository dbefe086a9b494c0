// Silence, a dead man's switch: among the components with a heartbeat source (or those with an
// enabled rule, as the receivers file says) that were ever heard, one found overdue by a scheduled evaluation goes
// silent once, unless a maintenance window covers it or it is disabled; a beat accepted for it
// brings it back once none of its sources is overdue any more, and so does a beat that another
// program took, as the next evaluation finds.
#pragma once

#include <set>
#include <vector>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/sources.hpp"

namespace velkin_notice_policy {

struct Silence {
  std::vector<velkin_contracts::ComponentId> silent, back;
  bool operator==(const Silence&) const = default;
};

// Whether a component was ever heard: `heard` (the receiver's record, which a reset of its
// sequence does not clear) holds it, or one of its sources has a beat. One never heard is new,
// its sender not wired yet: it is not told silent.
[[nodiscard]] bool ever_heard(const velkin_engine::SourceIndex& sources, const std::set<velkin_contracts::ComponentId>& heard,
                              const velkin_contracts::ComponentId& component);

// `told`: the components told silent so far; `beaten`: those whose beats the commit accepted, in
// order; `evaluated`: whether the commit ran the scheduled evaluation.
[[nodiscard]] Silence find_silence(const velkin_contracts::VigilState& state, const velkin_engine::SourceIndex& sources,
                                   const std::set<velkin_contracts::ComponentId>& told,
                                   const std::set<velkin_contracts::ComponentId>& heard,
                                   const std::vector<velkin_contracts::ComponentId>& beaten, bool evaluated,
                                   bool silence_for_all, const velkin_contracts::Timestamp& now);

}  // namespace velkin_notice_policy
