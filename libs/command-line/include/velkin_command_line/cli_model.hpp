// What the generators read of a CLI11 declaration: commands, their arguments and options.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace velkin_command_line {

struct Argument {
  std::vector<std::string> names;  // long names without dashes; empty for a positional
  std::string value_name;          // "" for a flag
  std::string help;
  std::string default_value;
  bool required = false;
  bool repeats = false;  // a positional that takes one value or more
};

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string about;
  std::vector<Argument> positionals;
  std::vector<Argument> options;
  std::vector<Command> subcommands;  // a command of commands ("journal check"): its first positional names them
};

// The arguments of one command (help and version flags left out).
inline Command model_of(const CLI::App& app) {
  Command command{app.get_name(), app.get_aliases(), app.get_description(), {}, {}, {}};
  for (const CLI::Option* o : app.get_options()) {
    const auto& lnames = o->get_lnames();
    if (std::find(lnames.begin(), lnames.end(), "help") != lnames.end() ||
        std::find(lnames.begin(), lnames.end(), "version") != lnames.end()) {
      continue;
    }
    Argument a{lnames, o->get_items_expected_max() > 0 ? o->get_type_name() : "", o->get_description(),
               o->get_default_str(), o->get_required(), o->get_positional() && o->get_items_expected_max() > 1};
    (o->get_positional() ? command.positionals : command.options).push_back(a);
  }
  return command;
}

inline std::vector<Command> subcommands_of(const CLI::App& app) {
  std::vector<Command> commands;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    Command command = model_of(*sub);
    command.subcommands = subcommands_of(*sub);
    if (!command.subcommands.empty()) {
      // Its commands, as a choice: "check|salvage".
      std::string choice;
      for (const Command& c : command.subcommands) choice += (choice.empty() ? "" : "|") + c.name;
      command.positionals.insert(command.positionals.begin(), Argument{{}, choice, "", "", true});
    }
    commands.push_back(std::move(command));
  }
  return commands;
}

}  // namespace velkin_command_line
