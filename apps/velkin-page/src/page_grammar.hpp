// velkin-page's command line: its options, bound to where a parse puts them.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

namespace velkin_page {

struct Grammar {
  Grammar();
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  CLI::App app{"Velkin service health: write the status page of a state file", "velkin-page"};
  std::string state = "velkin.json";
  std::string out = "-";
  std::string at;  // empty: now
  std::optional<std::string> store, store_file;  // a PostgreSQL store instead of the file
};

// Hands the declared grammar to `use` (for the manual page), without parsing anything.
void describe_command_line(const std::function<void(const CLI::App&)>& use);

}  // namespace velkin_page
