// Mutes: notices velkind holds for a while, of one component or of every component a name glob,
// a kind and labels match. They live beside the state file, written under the state's lock (the
// state file itself is not touched), or in a store.
#pragma once

#include <string>

#include "commands.hpp"

namespace velkin {

// mute REF|--name GLOB|--kind KIND|-l KEY=VALUE --for D [--comment TEXT] [--by WHO]: a mute from
// now; the mutes that have ended are dropped.
int mute_components(const std::string& state_path, const Settings& settings, Output& out);
// mute ls: the mutes in force.
int list_mutes(const std::string& state_path, const Settings& settings, Output& out);
// unmute MUTE|REF: one mute, or every one of a component's own.
int unmute(const std::string& state_path, const Settings& settings, Output& out);

}  // namespace velkin
