// velkin: a read-only companion to velkinctl that lists, shows and checks what the state holds.
// It never writes the state file and takes no lock; statuses are those `velkinctl status` would
// show at this instant, computed in memory.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <limits>

#include "commands.hpp"
#include "velkin_command_line/duration.hpp"
#include "velkin_command_line/parse.hpp"
#include "velkin_state_store/mapped_fault.hpp"
#include "velkin_state_store/os_error.hpp"

using namespace velkin;

int main(int argc, char** argv) {
  CLI::App app{"Velkin service health, read only: list, show and check what the state holds", "velkin"};
  app.set_version_flag("-V,--version", "velkin " VELKIN_VERSION);
  app.require_subcommand(1, 1);
  app.fallthrough();
  std::string state = "velkin.json";
  Settings settings;
  app.add_option("--state", state, "The state file (read only); VELKIN_STATE when not given")
      ->type_name("STATE")
      ->envname("VELKIN_STATE")
      ->capture_default_str();
  app.add_flag("--json", settings.json, "One JSON value for scripts");

  auto* components = app.add_subcommand("components", "Every component, worst effective status first")->alias("ls");
  components->add_option("--status", "Only components of this effective status")
      ->type_name("STATUS")
      ->check([&](const std::string& text) {
        settings.status = velkin_contracts::from_text<velkin_contracts::ComponentStatus>(text);
        return settings.status ? std::string()
                               : velkin_contracts::unknown_variant_message<velkin_contracts::ComponentStatus>(text);
      });
  auto* incidents = app.add_subcommand("incidents", "Open incidents, newest first");
  incidents->add_flag("--all", settings.all, "Resolved and cancelled ones too");
  auto* alerts = app.add_subcommand("alerts", "Fired alerts, newest first");
  alerts->add_option("--since", settings.since_seconds, "How far back, in s, m, h or d")
      ->type_name("DURATION")
      ->default_str("24h")
      ->transform(velkin_command_line::duration(0, std::numeric_limits<std::int64_t>::max()));
  auto* rules = app.add_subcommand("rules", "Alert rules with their last firing");
  auto* windows = app.add_subcommand("windows", "Maintenance windows: active, then upcoming");
  windows->add_flag("--all", settings.all, "Past ones too");
  auto* show = app.add_subcommand("show", "One component: by identifier, a unique prefix of it, or a unique name");
  show->add_option("REF", settings.reference, "Identifier (any form), 4+ hex digits of one, or a name")->required();
  auto* check = app.add_subcommand(
      "check", "One line and a monitoring-plugins exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN");
  if (const auto exit = velkin_command_line::parse_or_exit(app, argc, argv)) {
    // A usage error of `check` is UNKNOWN, as monitoring plugins say it.
    return *exit == 0 ? kExitSuccess : check->parsed() ? kCheckUnknown : kExitUsage;
  }
  Output out;
  // Mapped, a file that another program shrinks meanwhile ends the run as a failed read.
  const std::string read_failed = velkin_state_store::os_error(EIO);
  auto guard = velkin_state_store::MappedFaultGuard::install(
      (check->parsed() && !settings.json ? "UNKNOWN: " : "velkin: error: ") + read_failed + "\n",
      check->parsed() ? kCheckUnknown : kExitFailure);
  auto fleet = guard ? Fleet::load(state, velkin_contracts::Timestamp::now()) : std::unexpected(guard.error());
  if (!fleet) {
    if (check->parsed() && !settings.json) {
      std::printf("UNKNOWN: %s: %s\n", state.c_str(), fleet.error().c_str());
    }
    std::fprintf(stderr, "velkin: error: %s: %s\n", state.c_str(), fleet.error().c_str());
    return check->parsed() ? kCheckUnknown : kExitFailure;
  }
  int status = kExitSuccess;
  if (components->parsed()) status = list_components(*fleet, settings, out);
  if (incidents->parsed()) status = list_incidents(*fleet, settings, out);
  if (alerts->parsed()) status = list_alerts(*fleet, settings, out);
  if (rules->parsed()) status = list_rules(*fleet, settings, out);
  if (windows->parsed()) status = list_windows(*fleet, settings, out);
  if (show->parsed()) status = show_component(*fleet, settings, out);
  if (check->parsed()) status = velkin::check(*fleet, settings, out);
  if (std::fflush(stdout) != 0) return kExitFailure;
  // The document is left to the end of the process: freeing it node by node would cost a good
  // share of a run on a large file.
  std::exit(status);
}
