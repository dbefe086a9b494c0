// Mutes kept beside the state file (STATE.mutes) as side_files.hpp says, each as mutes.hpp writes
// one: {"mutes":[...]}. velkind reads them before it tells anything.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "velkin_contracts/mutes.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin_state_store {

using velkin_contracts::Mute;

// The mutes; none when the file does not exist. A damaged file is an error:
// "{path}: MESSAGE at line L column C", or the file's I/O error.
[[nodiscard]] std::expected<std::vector<Mute>, std::string> read_mutes(const std::string& path);

// Replaces the file with the mutes (crash-safely), without those of one component `state` no
// longer holds.
[[nodiscard]] std::expected<void, std::string> write_mutes(const std::string& path, const std::vector<Mute>& mutes,
                                                           const velkin_contracts::VigilState& state);

}  // namespace velkin_state_store
