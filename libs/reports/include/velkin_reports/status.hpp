// The status listing: every component with its stored and its effective status at one instant,
// as text lines and as JSON, the same wherever it is shown.
#pragma once

#include <string>
#include <vector>

#include "brask_contracts/json/value.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_engine/health.hpp"

namespace velkin_reports {

// The stored status as a view reads it (the freshness pass applied, or not) and the effective
// status of every component, in the order of `state.components`.
struct Statuses {
  std::vector<velkin_contracts::ComponentStatus> stored, effective;
};
[[nodiscard]] Statuses statuses_of(const velkin_contracts::VigilState& state, const velkin_engine::EffectiveStatus& view);

// "ID  NAME  EFFECTIVE" per component, joined by line ends; control characters in names are
// shown as escapes.
[[nodiscard]] std::string status_lines(const velkin_contracts::VigilState& state,
                                       const Statuses& statuses);

// [{"component":ID,"effective":LABEL,"name":NAME,"raw":LABEL}, ...]
[[nodiscard]] brask_contracts::json::Value status_json(const velkin_contracts::VigilState& state,
                                                       const Statuses& statuses);

}  // namespace velkin_reports
