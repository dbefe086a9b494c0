// velkinctl's nine subcommands, each a record of its typed arguments with its name and its
// one-line description. velkin runs some of them too, with the same handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "velkin_contracts/defaults.hpp"
#include "velkin_contracts/ids.hpp"

namespace velkin_subcommands {

using velkin_contracts::ComponentId;
using velkin_contracts::IncidentId;
namespace defaults = velkin_contracts::defaults;

// Each command struct has kName, the word that selects it, and a static about() that returns its
// help line; the remaining fields are its typed arguments.
struct ComponentAdd {
  static constexpr const char* kName = "component-add";
  // Built at call time from the defaults, so the help shows the same interval and grace seconds
  // that register_component gives each new source (60 and 30 in the end-to-end test).
  static std::string about() {
    return "Register a component with a heartbeat source (" +
           std::to_string(defaults::kHeartbeatIntervalSeconds) + "s interval, " +
           std::to_string(defaults::kGracePeriodSeconds) + "s grace)";
  }
  std::string name;
  // Text that register_component parses; an unknown kind fails there with nothing registered.
  std::string kind = "api";
  // Must name an existing component, which then becomes the only dependency.
  std::optional<ComponentId> depends_on;
};
struct Beat {
  static constexpr const char* kName = "beat";
  static std::string about() { return "Send a heartbeat for a component"; }
  ComponentId component;
  // Parsed by the engine only after the source lookup, so an unknown component is reported first.
  std::string status;
  std::optional<std::uint64_t> sequence;  // none: the source's last + 1 (velkinctl always names one)
};
struct Status {
  static constexpr const char* kName = "status";
  static std::string about() { return "Apply the freshness pass and show effective statuses"; }
};
struct IncidentOpen {
  static constexpr const char* kName = "incident-open";
  static std::string about() { return "Open an incident for a component if its status warrants one"; }
  ComponentId component;
};
struct IncidentMove {
  static constexpr const char* kName = "incident-move";
  static std::string about() {
    return "Advance an incident: acknowledged|investigating|mitigating|monitoring|resolved|cancelled";
  }
  IncidentId incident;
  // Parsed exactly by the handler, and the engine then decides whether the move is allowed.
  std::string to;
};
struct Maintenance {
  static constexpr const char* kName = "maintenance";
  static std::string about() { return "Declare a maintenance window for a component (minutes from now)"; }
  ComponentId component;
  // Zero and negative values are accepted. Only a value whose product with 60 overflows, or whose
  // end falls outside the years 0000 to 9999, is refused.
  std::int64_t minutes = defaults::kMaintenanceMinutes;
  std::string title;
};
struct AlertAdd {
  static constexpr const char* kName = "alert-add";
  static std::string about() { return "Add an alert rule for a component (fires at degraded or worse)"; }
  ComponentId component;
};
struct AlertEval {
  static constexpr const char* kName = "alert-eval";
  static std::string about() { return "Evaluate alert rules"; }
};
struct Summary {
  static constexpr const char* kName = "summary";
  static std::string about() { return "Summary"; }
};

// In the order of the help.
using Command = std::variant<ComponentAdd, Beat, Status, IncidentOpen, IncidentMove, Maintenance,
                             AlertAdd, AlertEval, Summary>;

}  // namespace velkin_subcommands
