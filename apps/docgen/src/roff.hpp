// Manual-page text (roff, man macros) for the generated sections.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velkin_command_line/cli_model.hpp"

namespace docgen {

using velkin_command_line::Argument;
using velkin_command_line::Command;

// Text made safe for roff: backslashes, hyphens and a leading dot or quote.
[[nodiscard]] std::string roff(std::string_view text);

// Words for arguments that the command line declares without a help text, by "COMMAND:option"
// (the program's own options under ":option").
using Prose = std::map<std::string, std::string>;

// ".TP" entries for options (a tagged paragraph each, with the value and the default).
[[nodiscard]] std::string option_entries(const std::vector<Argument>& options, const std::string& command = "",
                                         const Prose& prose = {});

// A synopsis line for a command: "component-add NAME [--kind KIND] ..."
[[nodiscard]] std::string usage_of(const Command& command);

// The SYNOPSIS line of a program: its name in bold, then its options (from its declaration),
// then `command_word` (SUBCOMMAND, COMMAND) when it has commands.
[[nodiscard]] std::string synopsis(const std::string& program, const Command& top, const std::string& command_word = "");

// Every subcommand: its usage in bold, its description, then its options indented.
[[nodiscard]] std::string command_entries(const std::vector<Command>& commands, const Prose& prose = {});

}  // namespace docgen
