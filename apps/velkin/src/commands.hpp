// velkin's commands. Each reads the fleet and prints one result, text or JSON, and returns the
// exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fleet.hpp"
#include "table.hpp"

namespace velkin {

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailure = 1,  // the state cannot be read; a reference names no component, or several
  kExitUsage = 2,    // the command line does not parse (for `check`: 3, as monitoring plugins do)
};

struct Settings {
  bool json = false;
  std::optional<velkin_contracts::ComponentStatus> status;  // components --status
  bool all = false;                                          // incidents, windows --all
  std::int64_t since_seconds = 24 * 3600;                    // alerts --since
  std::string reference;                                     // show REF
  std::optional<std::string> output;                         // export --output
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
