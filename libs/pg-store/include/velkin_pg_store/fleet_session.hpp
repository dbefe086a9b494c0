// A program that holds the fleet in memory and commits its changes to the store a few rows at a
// time (velkind, one or several sharing the store): one connection, opened again when it is lost,
// and the generation of the fleet it last read or wrote. Each commit holds the fleet's generation
// against every other writer and first reads what the others wrote since (the rows of their
// commits, or the whole fleet after an edit or an import rewrote it), so that what it decides
// (a beat's sequence, a rule's cooldown) is decided on the store's fleet as it is.
//
//   FleetSession session(url, 5s);
//   auto begun = session.begin(fleet);     // the fleet brought up to date
//   ... the beats applied to the fleet in memory, their changes in `changes` ...
//   auto kept = session.commit(fleet, changes);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velkin_contracts/details.hpp"
#include "velkin_contracts/mutes.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_engine/changes.hpp"

namespace velkin_pg_store {

class FleetSession {
 public:
  // `lock_timeout`: how long a commit waits for another writer of the fleet.
  FleetSession(std::string url, std::chrono::milliseconds lock_timeout);
  FleetSession(FleetSession&&) noexcept;
  FleetSession& operator=(FleetSession&&) noexcept;
  ~FleetSession();

  // What bringing the fleet in memory up to date found.
  struct Look {
    std::optional<velkin_contracts::VigilState> whole;  // read whole: the first time, or rewritten since
    std::optional<velkin_contracts::FleetDetails> details;  // with it, its components' details
    std::optional<std::vector<velkin_contracts::Mute>> mutes;  // and its mutes
    std::size_t alerts_added = 0;                       // else: other commits' alerts appended to it
  };
  // Begins a commit: a transaction that holds the fleet against every other writer, and the
  // fleet brought up to date (`fleet` is the one this session last read or wrote; the whole
  // fleet is returned instead when it must be read whole).
  [[nodiscard]] std::expected<Look, std::string> begin(velkin_contracts::VigilState& fleet);
  // The same in one snapshot, holding nothing, and ended at once.
  [[nodiscard]] std::expected<Look, std::string> look(velkin_contracts::VigilState& fleet);
  // Which commit of a receiver's outbox a commit is, recorded in its transaction.
  struct CommitMark {
    std::string outbox;
    std::uint64_t commit = 0;
  };
  // Writes the rows that `changes` (made on the fleet as begun) changed in `fleet`, with `mark`,
  // and commits. On failure, nothing is written and the next begin reads the whole fleet.
  [[nodiscard]] std::expected<void, std::string> commit(const velkin_contracts::VigilState& fleet,
                                                        const velkin_engine::Changes& changes,
                                                        const std::optional<CommitMark>& mark = std::nullopt);
  // The last commit recorded for the outbox `outbox` (0: none).
  [[nodiscard]] std::expected<std::uint64_t, std::string> last_commit(const std::string& outbox);
  // Ends the transaction begun, writing nothing.
  void rollback();
  // The same for a fleet in memory changed meanwhile: the next begin reads it whole.
  void abandon();

  // Whether this session is the one that evaluates the fleet's rules: it holds the store's
  // evaluation lock (tried for, at most once a second, when it does not), which is let go when
  // its connection ends.
  [[nodiscard]] bool evaluates();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkin_pg_store
