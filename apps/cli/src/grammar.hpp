// The command-line grammar of velkinctl, declared with CLI11.
#pragma once

#include <expected>

#include "cli.hpp"
#include "exit_status.hpp"

namespace velkinctl {

// The parsed command line, or the exit status after the grammar has printed help, the version
// or a usage error.
[[nodiscard]] std::expected<Cli, ExitStatus> parse_command_line(int argc, const char* const* argv);

}  // namespace velkinctl
