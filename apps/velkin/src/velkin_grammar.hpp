// velkin's command line: its options and commands, bound to where a parse puts them.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "commands.hpp"
#include "velkin_command_line/completions.hpp"

namespace velkin {

struct Grammar {
  Grammar();
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  CLI::App app{"Velkin service health: list, show, check and edit what the state holds", "velkin"};
  std::string state = "velkin.json";
  Settings settings;
  CLI::App* components = nullptr;
  CLI::App* incidents = nullptr;
  CLI::App* alerts = nullptr;
  CLI::App* rules = nullptr;
  CLI::App* windows = nullptr;
  CLI::App* show = nullptr;
  CLI::App* check = nullptr;
  CLI::App* export_ = nullptr;
  CLI::App* journal_check = nullptr;
  CLI::App* journal_salvage = nullptr;
  // Edits.
  CLI::App* rm = nullptr;
  CLI::App* rename = nullptr;
  CLI::App* kind = nullptr;
  CLI::App* set = nullptr;
  CLI::App* completion = nullptr;
  CLI::App* depend = nullptr;
  CLI::App* undepend = nullptr;
  CLI::App* source = nullptr;
  CLI::App* maintenance_plan = nullptr;
  CLI::App* maintenance_end = nullptr;
  CLI::App* rule_ls = nullptr;
  CLI::App* rule_enable = nullptr;
  CLI::App* rule_disable = nullptr;
  CLI::App* rule_rm = nullptr;
  CLI::App* rule_set = nullptr;
  CLI::App* rule_add = nullptr;
  CLI::App* ack = nullptr;
  CLI::App* import = nullptr;
  CLI::App* mute = nullptr;
  CLI::App* mute_ls = nullptr;
  CLI::App* unmute = nullptr;
  CLI::App* reset_sequence = nullptr;
  CLI::App* apply = nullptr;
  CLI::App* add = nullptr;
  CLI::App* beat = nullptr;
  CLI::App* incident_open = nullptr;
  CLI::App* incident_move = nullptr;

 private:
  void add_edits();
};

// Hands the declared grammar to `use` (for the manual page), without parsing anything.
void describe_command_line(const std::function<void(const CLI::App&)>& use);

// What the shells' completions of velkin know: its grammar, and where each kind of value comes from.
[[nodiscard]] velkin_command_line::CompletionModel completion_model(const CLI::App& app);

}  // namespace velkin
