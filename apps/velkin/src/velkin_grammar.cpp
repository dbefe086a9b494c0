#include "velkin_grammar.hpp"

#include <limits>

#include "velkin_command_line/duration.hpp"

namespace velkin {

Grammar::Grammar() {
  app.set_version_flag("-V,--version", "velkin " VELKIN_VERSION);
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.add_option("--state", state, "The state file; VELKIN_STATE when not given")
      ->type_name("STATE")
      ->envname("VELKIN_STATE")
      ->capture_default_str();
  app.add_flag("--json", settings.json, "One JSON value for scripts");

  components = app.add_subcommand("components", "Every component, worst effective status first")->alias("ls");
  components->add_option("--status", "Only components of this effective status")
      ->type_name("STATUS")
      ->check([&](const std::string& text) {
        settings.status = velkin_contracts::from_text<velkin_contracts::ComponentStatus>(text);
        return settings.status ? std::string()
                               : velkin_contracts::unknown_variant_message<velkin_contracts::ComponentStatus>(text);
      });
  incidents = app.add_subcommand("incidents", "Open incidents, newest first");
  incidents->add_flag("--all", settings.all, "Resolved and cancelled ones too");
  alerts = app.add_subcommand("alerts", "Fired alerts, newest first");
  alerts->add_option("--since", settings.since_seconds, "How far back, in s, m, h or d")
      ->type_name("DURATION")
      ->default_str("24h")
      ->transform(velkin_command_line::duration(0, std::numeric_limits<std::int64_t>::max()));
  rules = app.add_subcommand("rules", "Alert rules with their last firing");
  windows = app.add_subcommand("windows", "Maintenance windows: active, then upcoming");
  windows->add_flag("--all", settings.all, "Past ones too");
  show = app.add_subcommand("show", "One component: by identifier, a unique prefix of it, or a unique name");
  show->add_option("REF", settings.reference, "Identifier (any form), 4+ hex digits of one, or a name")
      ->type_name("REF")
      ->required();
  check = app.add_subcommand(
      "check", "One line and a monitoring-plugins exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN");
  export_ = app.add_subcommand("export", "The whole current state (the file with its journal) as one state file");
  export_->add_option("-o,--output", settings.output, "Write it to this file (replaced crash-safely), not to standard output")
      ->type_name("FILE");
  CLI::App* journal = app.add_subcommand("journal", "The journal beside the state file");
  journal->require_subcommand(1, 1);
  journal_check = journal->add_subcommand("check", "Each segment: applied or not, its records, a torn tail, damage");
  journal_salvage = journal->add_subcommand(
      "salvage", "Cut each damaged segment at its damage, keeping what it drops in SEGMENT.damaged");
}

void describe_command_line(const std::function<void(const CLI::App&)>& use) {
  const Grammar grammar;
  use(grammar.app);
}

}  // namespace velkin
