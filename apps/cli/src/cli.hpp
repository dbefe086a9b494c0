// The parsed command line: the state path, the output mode and one subcommand with its
// typed arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "velkin_contracts/ids.hpp"

namespace velkinctl {

using velkin_contracts::ComponentId;
using velkin_contracts::IncidentId;

struct ComponentAdd {
  std::string name;
  std::string kind;
  std::optional<ComponentId> depends_on;
};
struct Beat {
  ComponentId component;
  std::string status;
  std::uint64_t sequence = 0;
};
struct Status {};
struct IncidentOpen {
  ComponentId component;
};
struct IncidentMove {
  IncidentId incident;
  std::string to;
};
struct Maintenance {
  ComponentId component;
  std::int64_t minutes = 60;
  std::string title;
};
struct AlertAdd {
  ComponentId component;
};
struct AlertEval {};
struct Summary {};

using Command = std::variant<ComponentAdd, Beat, Status, IncidentOpen, IncidentMove, Maintenance,
                             AlertAdd, AlertEval, Summary>;

struct Cli {
  std::string state;  // a file-system path: any bytes, not necessarily UTF-8
  bool json = false;
  Command command;
};

}  // namespace velkinctl
