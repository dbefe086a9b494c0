// The command-line grammar of velkinctl, declared with CLI11.
#pragma once

#include <expected>
#include <functional>

#include "cli.hpp"
#include "exit_status.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace velkinctl {

// Hands the declared grammar to `use` (for the manual page and the completions), without
// parsing anything.
void describe_command_line(const std::function<void(const CLI::App&)>& use);

// The parsed command line, or the exit status after the grammar has printed help, the version
// or a usage error.
[[nodiscard]] std::expected<Cli, ExitStatus> parse_command_line(int argc, const char* const* argv);

}  // namespace velkinctl
