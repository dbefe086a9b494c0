// What an accepted heartbeat answers, as text and as JSON.
#pragma once

#include <string>
#include <string_view>

#include "brask_contracts/json/value.hpp"
#include "velkin_contracts/ids.hpp"

namespace velkin_reports {

// "beat accepted — ID is STATUS"
[[nodiscard]] std::string beat_accepted_line(const velkin_contracts::ComponentId& component, std::string_view status);
// {"component":ID,"status":STATUS}
[[nodiscard]] brask_contracts::json::Value beat_accepted_json(const velkin_contracts::ComponentId& component,
                                                              std::string_view status);

}  // namespace velkin_reports
