// The fleet's tables, read and written whole or in part by the store's functions, each in a
// transaction under way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "connection.hpp"
#include "velkin_contracts/details.hpp"
#include "velkin_contracts/mutes.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin_pg_store {

// A connection to a store whose schema is current.
[[nodiscard]] std::expected<Connection, std::string> open_current(const std::string& url);

[[nodiscard]] std::expected<velkin_contracts::VigilState, std::string> read_all(Connection& db);
// The components' details (a row each for those that have any).
[[nodiscard]] std::expected<velkin_contracts::FleetDetails, std::string> read_details(Connection& db);
[[nodiscard]] std::expected<std::vector<velkin_contracts::Mute>, std::string> read_mutes(Connection& db);
// The details of the components `state` holds, into the empty table.
[[nodiscard]] std::expected<void, std::string> write_details(Connection& db, const velkin_contracts::FleetDetails& details,
                                                             const velkin_contracts::VigilState& state);
// The document into empty tables.
[[nodiscard]] std::expected<void, std::string> write_all(Connection& db, const velkin_contracts::VigilState& state);
// The alerts from `first` on, at their positions.
[[nodiscard]] std::expected<void, std::string> append_alerts(Connection& db, const velkin_contracts::VigilState& state,
                                                             std::size_t first);
// Counts the fleet's generation up, with what the transaction writes (`whole`: the whole fleet);
// the new one.
[[nodiscard]] std::expected<std::int64_t, std::string> next_generation(Connection& db, bool whole);
// The rows of sources and components written after generation `since`, into `state` (which holds
// the fleet as it was then), and the alerts it does not hold yet; how many alerts were added.
[[nodiscard]] std::expected<std::size_t, std::string> read_changes(Connection& db, velkin_contracts::VigilState& state,
                                                                  std::int64_t since);

}  // namespace velkin_pg_store
