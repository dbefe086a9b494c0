// Mutes, kept beside the state file (STATE.mutes) as side_files.hpp says: "I am on it, hold its
// notices back for two hours". velkind reads them before it tells anything, and holds back every
// notice about a component muted at that moment.
//
//   {"mutes":[{"comment":"failover","component":"…","from":"2026-12-13T20:00:00Z","id":"…",
//              "until":"2026-12-13T22:00:00Z"}]}
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "brask_contracts/uuid.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin_state_store {

struct Mute {
  brask_contracts::ids::Uuid id;
  velkin_contracts::ComponentId component;
  velkin_contracts::Timestamp from, until;
  std::string comment;
  bool operator==(const Mute&) const = default;

  [[nodiscard]] bool active(const velkin_contracts::Timestamp& at) const { return from <= at && at < until; }
};

// The mutes; none when the file does not exist. A damaged file is an error:
// "{path}: MESSAGE at line L column C", or the file's I/O error.
[[nodiscard]] std::expected<std::vector<Mute>, std::string> read_mutes(const std::string& path);

// Replaces the file with the mutes of the components `state` holds (crash-safely).
[[nodiscard]] std::expected<void, std::string> write_mutes(const std::string& path, const std::vector<Mute>& mutes,
                                                           const velkin_contracts::VigilState& state);

}  // namespace velkin_state_store
