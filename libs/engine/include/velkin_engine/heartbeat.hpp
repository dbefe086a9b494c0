// Heartbeat ingestion: a heartbeat is accepted when its source exists, its sequence grows
// (any sequence for a never-seen source) and its metadata keys are allowed; it then updates
// the source and writes the reported status onto the component.
#pragma once

#include <expected>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/vigil_error.hpp"

namespace velkin_engine {

// Fails with UnknownSource, StaleHeartbeat or MetadataKeyNotAllowed leaving the state as it
// was, or with UnknownComponent after the source has been updated.
[[nodiscard]] std::expected<void, VigilError> heartbeat(velkin_contracts::VigilState& state,
                                                        const velkin_contracts::HeartbeatEvent& event);

}  // namespace velkin_engine
