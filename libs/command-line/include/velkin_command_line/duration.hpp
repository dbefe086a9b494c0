// Durations as people type them on a command line: "90" or "90s", "15m", "24h", "7d".
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkin_command_line {

// Whole seconds; std::nullopt for anything else, a negative amount or one past 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_duration(std::string_view text);

// For an option of whole seconds: takes a duration, bounded, and hands on its seconds.
[[nodiscard]] CLI::Validator duration(std::int64_t min_seconds, std::int64_t max_seconds);

}  // namespace velkin_command_line
