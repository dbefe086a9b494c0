// A mistyped command named, with the command it most likely meant:
//
//   velkinctl stauts   ->  unknown command 'stauts' — did you mean 'status'?
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin_command_line {

// The candidate nearest to `word` by edit distance (a letter added, dropped, changed or two
// swapped), if one is near enough to be a typing slip.
[[nodiscard]] std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& candidates);

// The message for the first word of the arguments that stands where a command would and names
// none of `app`'s (options and their values passed over), or std::nullopt.
[[nodiscard]] std::optional<std::string> unknown_command(const CLI::App& app, int argc, const char* const* argv);

}  // namespace velkin_command_line
