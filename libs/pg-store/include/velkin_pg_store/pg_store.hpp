// The fleet in PostgreSQL: a schema made and upgraded by versioned migrations, and the whole
// document put in or taken out value for value, so that the state file velkinctl reads comes
// back byte for byte as the writer writes it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velkin_contracts/details.hpp"
#include "velkin_contracts/mutes.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin_pg_store {

// The store's URL, as --store URL gives it or --store-file FILE holds it (its first line, without
// surrounding blanks: a file keeps a password off the command line).
[[nodiscard]] std::expected<std::string, std::string> store_url(const std::optional<std::string>& url,
                                                                const std::optional<std::string>& file);

// Applies the migrations the database lacks, in order, each in a transaction of its own, one
// process at a time; the versions applied (none when it is current).
[[nodiscard]] std::expected<std::vector<int>, std::string> migrate(const std::string& url);

// The fleet as a store holds it: the document, the details of its components, its mutes.
struct StoredFleet {
  velkin_contracts::VigilState state;
  velkin_contracts::FleetDetails details;
  std::vector<velkin_contracts::Mute> mutes;
};

// Puts the whole document, its components' details and its mutes in the database in one
// transaction. A database that holds a fleet is refused, unless `replace`, when the fleet it
// holds goes.
[[nodiscard]] std::expected<void, std::string> import_state(const std::string& url,
                                                            const velkin_contracts::VigilState& state,
                                                            const velkin_contracts::FleetDetails& details,
                                                            const std::vector<velkin_contracts::Mute>& mutes, bool replace);

[[nodiscard]] std::expected<StoredFleet, std::string> export_state(const std::string& url);

// An edit of the whole document and the details, in one transaction that holds the store's tables
// against every other writer and reader: `edit` changes them (true) or leaves them (false), or
// refuses with a message, and the store then holds what it left (the details of components it
// holds).
using Edit = std::function<std::expected<bool, std::string>(velkin_contracts::VigilState&, velkin_contracts::FleetDetails&)>;
[[nodiscard]] std::expected<void, std::string> edit_state(const std::string& url, const Edit& edit);

// An edit of the mutes, in one transaction that holds the fleet as edit_state does: `edit`
// changes them (true) or leaves them (false), or refuses; the fleet and its details name what
// they cover. The receivers read them anew with the fleet.
using MutesEdit = std::function<std::expected<bool, std::string>(
    std::vector<velkin_contracts::Mute>&, const velkin_contracts::VigilState&, const velkin_contracts::FleetDetails&)>;
[[nodiscard]] std::expected<void, std::string> edit_mutes(const std::string& url, const MutesEdit& edit);

}  // namespace velkin_pg_store
