// Shell completions for velkinctl: bash, zsh and fish, from its command line's declarations.
// Identifiers are read from the state file named by --state (or the default) with the shell's
// own tools, from its fixed indented form, without writing it and without a lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli_model.hpp"

namespace docgen {

struct CompletionModel {
  std::string program;
  std::vector<Argument> global_options;
  std::vector<Command> commands;
  // Fixed candidates per value name (KIND: the kinds, ...); "components", "incidents" and
  // "files" name the dynamic sources.
  std::map<std::string, std::string> source_of_value;
  std::map<std::string, std::vector<std::string>> fixed;
};

[[nodiscard]] std::string bash_completion(const CompletionModel& model);
[[nodiscard]] std::string zsh_completion(const CompletionModel& model);
[[nodiscard]] std::string fish_completion(const CompletionModel& model);

}  // namespace docgen
