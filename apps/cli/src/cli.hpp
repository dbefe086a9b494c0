// The parsed command line: the state path, the output mode and one subcommand with its
// typed arguments.
#pragma once

#include <string>

#include "velkin_subcommands/commands.hpp"

namespace velkinctl {

// The subcommands and their handlers are velkinctl's own, shared with velkin.
using namespace velkin_subcommands;

struct Cli {
  std::string state;  // a file-system path: any bytes, not necessarily UTF-8
  bool json = false;
  Command command;
};

}  // namespace velkinctl
