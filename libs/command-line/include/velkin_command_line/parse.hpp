// Parsing a program's command line as every Velkin program does: `help [COMMAND]` prints the
// help of the program or of one command, a mistyped command is named with the nearest one, and
// CLI11 tells the rest (--help, --version, usage errors).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>

namespace velkin_command_line {

// Adds the `help` command to `app` (after every other command is declared) and parses `argv`.
// std::nullopt to go on; otherwise the program ends with the status given: 0 after help or the
// version, 2 after a usage error (told on standard error).
[[nodiscard]] std::optional<int> parse_or_exit(CLI::App& app, int argc, const char* const* argv);

// A file that exists; said in the error, not in the value's name that help and the manual show.
[[nodiscard]] CLI::Validator existing_file();

}  // namespace velkin_command_line
