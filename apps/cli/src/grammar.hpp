// The command-line grammar of velkinctl, declared with CLI11.
#pragma once

#include <expected>

#include "cli.hpp"

namespace velkinctl {

// The parsed command line, or the exit status after the grammar has printed help (0),
// the version (0) or a usage error (2).
[[nodiscard]] std::expected<Cli, int> parse_command_line(int argc, const char* const* argv);

}  // namespace velkinctl
