// The components' details, kept beside the state file (STATE.details) as side_files.hpp says.
#pragma once

#include <expected>
#include <string>

#include "velkin_contracts/details.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin_state_store {

// The details in the file; none when it does not exist. Entries for components `state` does not
// hold are left out.
[[nodiscard]] std::expected<velkin_contracts::FleetDetails, std::string> read_details(
    const std::string& path, const velkin_contracts::VigilState& state);

// Replaces the file with the details of the components `state` holds (crash-safely).
[[nodiscard]] std::expected<void, std::string> write_details(const std::string& path,
                                                             const velkin_contracts::FleetDetails& details,
                                                             const velkin_contracts::VigilState& state);

}  // namespace velkin_state_store
