// Loading the state file mapped: a file that another program shrinks while it is read raises
// SIGBUS in the reader, which here ends the run as the failed read it is.
#pragma once

#include <expected>
#include <string>

#include "velkin_contracts/state.hpp"

namespace velkinctl {

// The document, read mapped; a fault while reading ends the process with status 1 and
// "error: Input/output error (os error 5)". Other failures as velkin_state_store::load_state.
[[nodiscard]] std::expected<velkin_contracts::VigilState, std::string> load_mapped_state(const std::string& path);

}  // namespace velkinctl
