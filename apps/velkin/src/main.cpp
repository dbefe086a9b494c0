// velkin: a companion to velkinctl that lists, shows and checks what the state holds. It never
// writes the state file, and takes no lock but to salvage a damaged journal; statuses are those
// `velkinctl status` would show at this instant, computed in memory.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "journal_commands.hpp"
#include "velkin_grammar.hpp"
#include "velkin_command_line/parse.hpp"
#include "velkin_state_store/mapped_fault.hpp"
#include "velkin_state_store/os_error.hpp"

using namespace velkin;

int main(int argc, char** argv) {
  Grammar grammar;
  CLI::App& app = grammar.app;
  const std::string& state = grammar.state;
  const Settings& settings = grammar.settings;
  CLI::App* check = grammar.check;
  if (const auto exit = velkin_command_line::parse_or_exit(app, argc, argv)) {
    // A usage error of `check` is UNKNOWN, as monitoring plugins say it.
    return *exit == 0 ? kExitSuccess : check->parsed() ? kCheckUnknown : kExitUsage;
  }
  Output out;
  if (grammar.export_->parsed()) return export_state(state, settings, out);
  if (grammar.journal_check->parsed()) return check_journal(state, settings, out);
  if (grammar.journal_salvage->parsed()) return salvage_journal(state, settings, out);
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
  if (grammar.components->parsed()) status = list_components(*fleet, settings, out);
  if (grammar.incidents->parsed()) status = list_incidents(*fleet, settings, out);
  if (grammar.alerts->parsed()) status = list_alerts(*fleet, settings, out);
  if (grammar.rules->parsed()) status = list_rules(*fleet, settings, out);
  if (grammar.windows->parsed()) status = list_windows(*fleet, settings, out);
  if (grammar.show->parsed()) status = show_component(*fleet, settings, out);
  if (check->parsed()) status = velkin::check(*fleet, settings, out);
  if (std::fflush(stdout) != 0) return kExitFailure;
  // The document is left to the end of the process: freeing it node by node would cost a good
  // share of a run on a large file.
  std::exit(status);
}
