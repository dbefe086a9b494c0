// velkin's commands. Each reads the fleet and prints one result, text or JSON, and returns the
// exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet.hpp"
#include "velkin_contracts/defaults.hpp"
#include "velkin_subcommands/commands.hpp"
#include "table.hpp"

namespace velkin {

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailure = 1,  // the state cannot be read or written; a reference names nothing, or several; an edit is refused
  kExitUsage = 2,    // the command line does not parse (for `check`: 3, as monitoring plugins do)
};

struct Settings {
  bool json = false;
  std::optional<velkin_contracts::ComponentStatus> status;  // components --status
  bool all = false;                                          // incidents, windows --all
  std::int64_t since_seconds = 24 * 3600;                    // alerts --since
  std::string reference;                                     // show REF
  std::optional<std::string> output;                         // export --output
  std::optional<std::string> store, store_file;              // export, import: a PostgreSQL store
  bool replace = false;                                      // import
  bool allow_missing = false;                                // check --allow-missing
  // Edits.
  bool dry_run = false;
  std::vector<std::string> references;                       // rm REF..., depend ON..., plan REF...
  bool force = false;                                        // rm
  std::string new_name;                                      // rename
  std::optional<std::int64_t> interval_seconds, grace_seconds;  // source
  std::optional<std::string> start;                          // maintenance plan
  std::int64_t for_seconds = 0;
  std::string title{velkin_contracts::defaults::kMaintenanceTitle};
  std::optional<std::int64_t> cooldown_seconds;              // rule set, rule add
  std::optional<velkin_contracts::ComponentStatus> trigger;
  std::optional<velkin_contracts::IncidentSeverity> severity;
  bool duplicate = false;                                    // rule add
  std::optional<std::uint64_t> to;                           // reset-sequence
  bool yes = false;
  bool prune = false;                                        // apply
  bool fleet = false;                                        // export --fleet
  std::string comment;                                       // mute
  std::string mute_name;                                     // mute --name GLOB
  std::optional<velkin_contracts::ComponentType> mute_kind;  // mute --kind
  std::optional<std::string> by;                             // mute --by
  // Details: add, set.
  std::vector<std::string> labels, unlabels;                 // KEY=VALUE; KEY
  std::optional<std::string> owner, description, display_name, slo;  // "" clears one
  // Listings.
  std::vector<std::string> selector;                         // components -l
  bool wide = false;                                         // components -w: every column
  std::string shell;                                         // completion SHELL
  // velkinctl's commands: add, beat, incident open|move.
  std::string name;
  std::string kind = velkin_subcommands::ComponentAdd{}.kind;
  std::optional<std::string> depends_on;
  std::string beat_status{velkin_contracts::to_text(velkin_contracts::defaults::kBeatStatus)};
  std::optional<std::uint64_t> sequence;
  std::string incident_to;
};

int list_components(const Fleet& fleet, const Settings& settings, Output& out);
int list_incidents(const Fleet& fleet, const Settings& settings, Output& out);
int list_alerts(const Fleet& fleet, const Settings& settings, Output& out);
int list_rules(const Fleet& fleet, const Settings& settings, Output& out);
int list_windows(const Fleet& fleet, const Settings& settings, Output& out);
int show_component(const Fleet& fleet, const Settings& settings, Output& out);

// The monitoring-plugins check: 0 OK, 1 WARNING, 2 CRITICAL (3 UNKNOWN is the caller's).
int check(const Fleet& fleet, const Settings& settings, Output& out);
inline constexpr int kCheckUnknown = 3;

}  // namespace velkin
