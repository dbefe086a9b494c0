// A program that holds the fleet in memory and commits its changes to the store a few rows at a
// time (velkind): one connection, opened again when it is lost, and the generation of the fleet
// it last read or wrote, so that it reads the whole fleet again only when another writer (an
// edit, an import) changed it.
//
//   FleetSession session(url, 5s);
//   auto begun = session.begin();          // the whole fleet, when it changed
//   ... the beats applied to the fleet in memory, their journal records in `records` ...
//   auto kept = session.commit(fleet, records);
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velkin_contracts/state.hpp"

namespace velkin_pg_store {

class FleetSession {
 public:
  // `lock_timeout`: how long a commit waits for another writer of the fleet.
  FleetSession(std::string url, std::chrono::milliseconds lock_timeout);
  FleetSession(FleetSession&&) noexcept;
  FleetSession& operator=(FleetSession&&) noexcept;
  ~FleetSession();

  // Begins a commit: a transaction that holds the fleet against every other writer. The whole
  // fleet, when another writer changed it since this session last read or wrote it (or it never
  // has); else nothing, and the fleet in memory is the store's.
  [[nodiscard]] std::expected<std::optional<velkin_contracts::VigilState>, std::string> begin();
  // Writes the rows that the journal records `records` (a batch made on the fleet as begun)
  // changed in `fleet`, and commits. On failure, nothing is written and the next begin reads
  // the whole fleet.
  [[nodiscard]] std::expected<void, std::string> commit(const velkin_contracts::VigilState& fleet,
                                                        std::string_view records);
  // Ends the transaction begun, writing nothing.
  void rollback();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkin_pg_store
