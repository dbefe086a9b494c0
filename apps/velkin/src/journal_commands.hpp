// velkin's commands on the state's files rather than the fleet: the whole current document
// (file and journal) as one, and a look at the journal, with a way past damage.
#pragma once

#include <string>

#include "commands.hpp"

namespace velkin {

// The document with its journal applied, as a state file's bytes: to standard output, or
// replacing `settings.output` crash-safely.
int export_state(const std::string& state, const Settings& settings, Output& out);
// Each segment of the journal: whether a load applies it, its batches and records, a tail cut
// short, damage. Exit 1 when there is damage.
int check_journal(const std::string& state, const Settings& settings, Output& out);
// Under the state's lock, each damaged segment of the chain is cut at its damage, what it drops
// said first and kept beside it as "<segment>.damaged".
int salvage_journal(const std::string& state, const Settings& settings, Output& out);

}  // namespace velkin
