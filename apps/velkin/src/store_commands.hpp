// The fleet in a PostgreSQL store, named by --store URL or --store-file FILE.
#pragma once

#include <expected>
#include <string>

#include "commands.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin {

// The whole document the store holds.
[[nodiscard]] std::expected<velkin_contracts::VigilState, std::string> from_store(const Settings& settings);

// import FILE: the state file with its journal, put in the store.
int import_into_store(const Settings& settings, Output& out);

}  // namespace velkin
