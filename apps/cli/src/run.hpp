// One run of velkinctl: read the clock once, load the state, run the subcommand, save, print.
#pragma once

#include <expected>
#include <string>

#include "cli.hpp"

namespace velkinctl {

// Success once the result is printed; otherwise the message for "error: {}", with the state
// file unchanged.
[[nodiscard]] std::expected<void, std::string> run(const Cli& cli);

}  // namespace velkinctl
