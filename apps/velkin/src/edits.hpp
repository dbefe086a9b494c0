// velkin's edits. Each takes the document (with its journal) under the state's lock and changes
// it, or refuses with a message and changes nothing; the run then saves it crash-safely, unless
// --dry-run, and prints what changed.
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
};
using EditResult = std::expected<Change, std::string>;
using Edit = EditResult (*)(velkin_contracts::VigilState& state, const Settings& settings,
                            const velkin_contracts::Timestamp& now);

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
// velkinctl's commands, by its own handlers, on what velkin's references name.
EditResult add_component(velkin_contracts::VigilState& state, const Settings& settings,
                         const velkin_contracts::Timestamp& now);
EditResult send_beat(velkin_contracts::VigilState& state, const Settings& settings,
                     const velkin_contracts::Timestamp& now);
EditResult open_incident(velkin_contracts::VigilState& state, const Settings& settings,
                         const velkin_contracts::Timestamp& now);
EditResult move_incident(velkin_contracts::VigilState& state, const Settings& settings,
                         const velkin_contracts::Timestamp& now);
EditResult acknowledge_alerts(velkin_contracts::VigilState& state, const Settings& settings,
                              const velkin_contracts::Timestamp& now);

// reset-sequence's question on a terminal, asked before the lock is taken (nobody waits on an
// answer): whether to go on. Off a terminal, --yes must be given.
[[nodiscard]] std::expected<bool, std::string> confirm_reset(const std::string& state_path,
                                                             const Settings& settings);

// "orders-db (d0000000)", the name shown safely.
[[nodiscard]] std::string named(const velkin_contracts::VigilState& state,
                                const velkin_contracts::ComponentId& id);

}  // namespace velkin
