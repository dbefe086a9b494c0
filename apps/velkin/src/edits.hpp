// velkin's edits. Each takes the document (with its journal) and its components' details under
// the state's lock and changes them, or refuses with a message and changes nothing; the run then
// saves the document crash-safely and then the details (those of components it no longer holds
// left out), unless --dry-run, and prints what changed.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "brask_contracts/json/value.hpp"
#include "commands.hpp"

namespace velkin {

// What an edit changed: a line each for people, and one JSON object.
struct Change {
  std::vector<std::string> lines;
  brask_contracts::json::Value::Object json;
  bool state_changed = true;  // false: the details alone
};
using EditResult = std::expected<Change, std::string>;
using Edit = EditResult (*)(velkin_contracts::VigilState& state, velkin_contracts::FleetDetails& details,
                            const Settings& settings, const velkin_contracts::Timestamp& now);
// An edit of the document alone.
using StateEdit = EditResult (*)(velkin_contracts::VigilState& state, const Settings& settings,
                                 const velkin_contracts::Timestamp& now);
template <StateEdit edit>
EditResult of_state(velkin_contracts::VigilState& state, velkin_contracts::FleetDetails&, const Settings& settings,
                    const velkin_contracts::Timestamp& now) {
  return edit(state, settings, now);
}

// Takes the lock, loads, edits, saves and prints; the exit status.
int run_edit(const std::string& state_path, const Settings& settings, Output& out, Edit edit);

EditResult remove_components(velkin_contracts::VigilState& state, const Settings& settings,
                             const velkin_contracts::Timestamp& now);
EditResult rename_component(velkin_contracts::VigilState& state, const Settings& settings,
                            const velkin_contracts::Timestamp& now);
EditResult add_dependencies(velkin_contracts::VigilState& state, const Settings& settings,
                            const velkin_contracts::Timestamp& now);
EditResult drop_dependencies(velkin_contracts::VigilState& state, const Settings& settings,
                             const velkin_contracts::Timestamp& now);
EditResult tune_sources(velkin_contracts::VigilState& state, const Settings& settings,
                        const velkin_contracts::Timestamp& now);
EditResult reset_sequences(velkin_contracts::VigilState& state, const Settings& settings,
                           const velkin_contracts::Timestamp& now);
EditResult plan_maintenance(velkin_contracts::VigilState& state, const Settings& settings,
                            const velkin_contracts::Timestamp& now);
EditResult end_maintenance(velkin_contracts::VigilState& state, const Settings& settings,
                           const velkin_contracts::Timestamp& now);
EditResult enable_rule(velkin_contracts::VigilState& state, const Settings& settings,
                       const velkin_contracts::Timestamp& now);
EditResult disable_rule(velkin_contracts::VigilState& state, const Settings& settings,
                        const velkin_contracts::Timestamp& now);
EditResult remove_rule(velkin_contracts::VigilState& state, const Settings& settings,
                       const velkin_contracts::Timestamp& now);
EditResult set_rule(velkin_contracts::VigilState& state, const Settings& settings,
                    const velkin_contracts::Timestamp& now);
EditResult add_rule(velkin_contracts::VigilState& state, const Settings& settings,
                    const velkin_contracts::Timestamp& now);
EditResult change_kind(velkin_contracts::VigilState& state, const Settings& settings,
                       const velkin_contracts::Timestamp& now);
// The details options of `settings` applied to `details`: what changed, a phrase each.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> apply_details(velkin_contracts::ComponentDetails& details,
                                                                                const Settings& settings);
// set REF: labels, owner, description, display name, availability target.
EditResult set_details(velkin_contracts::VigilState& state, velkin_contracts::FleetDetails& details,
                       const Settings& settings, const velkin_contracts::Timestamp& now);
// velkinctl's commands, by its own handlers, on what velkin's references name; add takes the
// details that set takes too.
EditResult add_component(velkin_contracts::VigilState& state, velkin_contracts::FleetDetails& details,
                         const Settings& settings, const velkin_contracts::Timestamp& now);
EditResult send_beat(velkin_contracts::VigilState& state, const Settings& settings,
                     const velkin_contracts::Timestamp& now);
EditResult open_incident(velkin_contracts::VigilState& state, const Settings& settings,
                         const velkin_contracts::Timestamp& now);
EditResult move_incident(velkin_contracts::VigilState& state, const Settings& settings,
                         const velkin_contracts::Timestamp& now);
EditResult acknowledge_alerts(velkin_contracts::VigilState& state, const Settings& settings,
                              const velkin_contracts::Timestamp& now);

// apply FILE: the file read before the lock is taken, and --prune's question asked on a terminal
// (nobody waits on an answer): whether to go on.
[[nodiscard]] std::expected<bool, std::string> prepare_apply(const std::string& state_path, const Settings& settings);
EditResult apply_fleet_file(velkin_contracts::VigilState& state, velkin_contracts::FleetDetails& details,
                            const Settings& settings, const velkin_contracts::Timestamp& now);

// reset-sequence's question on a terminal, asked before the lock is taken (nobody waits on an
// answer): whether to go on. Off a terminal, --yes must be given.
[[nodiscard]] std::expected<bool, std::string> confirm_reset(const std::string& state_path,
                                                             const Settings& settings);

// The state a question before the lock is about, read without the lock (from the file or a store).
[[nodiscard]] std::expected<velkin_contracts::VigilState, std::string> state_to_ask_about(const std::string& state_path,
                                                                                          const Settings& settings);
// Asks "QUESTION [y/N]" on standard error: whether the answer was yes.
[[nodiscard]] bool asked(const std::string& question);

// "orders-db (d0000000)", the name shown safely.
[[nodiscard]] std::string named(const velkin_contracts::VigilState& state,
                                const velkin_contracts::ComponentId& id);

}  // namespace velkin
