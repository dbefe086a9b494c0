// Shell completions for velkinctl and velkin: bash, zsh and fish, from their command lines'
// declarations. Identifiers and names are read from the state file named by --state (or the
// environment's, or the default) with the shell's own tools, from its fixed indented form,
// without writing it and without a lock; zsh and fish show a component's name beside its
// identifier.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "velkin_command_line/cli_model.hpp"

namespace velkin_command_line {

struct CompletionModel {
  std::string program;
  std::vector<Argument> global_options;
  std::vector<Command> commands;
  // Fixed candidates per value name (KIND: the kinds, ...); "components", "incidents", "names"
  // (the components' names) and "files" name the dynamic sources.
  std::map<std::string, std::string> source_of_value;
  std::map<std::string, std::vector<std::string>> fixed;
  std::string state_variable;  // names the state file when --state does not; empty for none
};

[[nodiscard]] std::string bash_completion(const CompletionModel& model);
[[nodiscard]] std::string zsh_completion(const CompletionModel& model);
[[nodiscard]] std::string fish_completion(const CompletionModel& model);

}  // namespace velkin_command_line
