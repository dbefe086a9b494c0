// The status listing: every component with its stored and its effective status at one instant,
// as text lines and as JSON, the same wherever it is shown.
#pragma once

#include <string>
#include <vector>

#include "brask_contracts/json/value.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin_reports {

// The effective status of every component, in the order of `state.components`.
[[nodiscard]] std::vector<velkin_contracts::ComponentStatus> effective_statuses(
    const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& at);

// "ID  NAME  EFFECTIVE" per component, joined by line ends; control characters in names are
// shown as escapes.
[[nodiscard]] std::string status_lines(const velkin_contracts::VigilState& state,
                                       const std::vector<velkin_contracts::ComponentStatus>& effective);

// [{"component":ID,"effective":LABEL,"name":NAME,"raw":LABEL}, ...]
[[nodiscard]] brask_contracts::json::Value status_json(const velkin_contracts::VigilState& state,
                                                       const std::vector<velkin_contracts::ComponentStatus>& effective);

}  // namespace velkin_reports
