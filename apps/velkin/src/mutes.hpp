// Mutes: a component's notices held back by velkind for a while. They live beside the state
// file, written under the state's lock; the state file itself is not touched.
#pragma once

#include <string>

#include "commands.hpp"

namespace velkin {

// mute REF --for D [--comment TEXT]: a mute from now; the mutes that have ended are dropped.
int mute_component(const std::string& state_path, const Settings& settings, Output& out);
// mute ls: the mutes in force.
int list_mutes(const std::string& state_path, const Settings& settings, Output& out);
// unmute MUTE|REF: one mute, or every one of a component.
int unmute(const std::string& state_path, const Settings& settings, Output& out);

}  // namespace velkin
