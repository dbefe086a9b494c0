// The fleet in a PostgreSQL store, named by --store URL or --store-file FILE.
#pragma once

#include <expected>
#include <string>

#include "commands.hpp"
#include "velkin_pg_store/pg_store.hpp"

namespace velkin {

// The whole document the store holds, with its components' details.
[[nodiscard]] std::expected<velkin_pg_store::StoredFleet, std::string> from_store(const Settings& settings);

// import FILE: the state file with its journal, and the details beside it, put in the store.
int import_into_store(const Settings& settings, Output& out);

}  // namespace velkin
