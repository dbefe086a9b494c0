// velkin: a companion to velkinctl that lists, shows, checks and edits what the state holds.
// Reading, it takes no lock and writes nothing; statuses are those `velkinctl status` would show
// at this instant, computed in memory. An edit takes the lock and saves as velkinctl does.
#include <CLI/CLI.hpp>

#include <cstdio>

#include <sys/stat.h>

#include "edits.hpp"
#include "journal_commands.hpp"
#include "mutes.hpp"
#include "store_commands.hpp"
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
  if (grammar.completion->parsed()) {
    const auto model = completion_model(app);
    const std::string script = settings.shell == "bash"  ? velkin_command_line::bash_completion(model)
                               : settings.shell == "zsh" ? velkin_command_line::zsh_completion(model)
                                                         : velkin_command_line::fish_completion(model);
    std::fwrite(script.data(), 1, script.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
  }
  Output out;
  if (grammar.export_->parsed()) return export_state(state, settings, out);
  if (grammar.import->parsed()) return import_into_store(settings, out);
  if (grammar.journal_check->parsed()) return check_journal(state, settings, out);
  if (grammar.journal_salvage->parsed()) return salvage_journal(state, settings, out);
  // Mapped, a file that another program shrinks meanwhile ends the run as a failed read.
  const std::string read_failed = velkin_state_store::os_error(EIO);
  // A store's messages say "the store: ..." themselves.
  const bool in_store = settings.store || settings.store_file;
  const std::string where = in_store ? std::string() : state + ": ";
  const auto fail_to_look = [&](const std::string& message) {
    if (check->parsed() && !settings.json) std::printf("UNKNOWN: %s%s\n", where.c_str(), message.c_str());
    std::fprintf(stderr, "velkin: error: %s%s\n", where.c_str(), message.c_str());
    return check->parsed() ? kCheckUnknown : kExitFailure;
  };
  auto guard = velkin_state_store::MappedFaultGuard::install(
      (check->parsed() && !settings.json ? "UNKNOWN: " : "velkin: error: ") + read_failed + "\n",
      check->parsed() ? kCheckUnknown : kExitFailure);
  if (!guard) return fail_to_look(guard.error());
  if (grammar.mute_ls->parsed()) return list_mutes(state, settings, out);
  if (grammar.mute->parsed()) return mute_components(state, settings, out);
  if (grammar.unmute->parsed()) return unmute(state, settings, out);
  const std::pair<CLI::App*, Edit> edits[] = {
      {grammar.rm, of_state<remove_components>},         {grammar.rename, of_state<rename_component>},
      {grammar.depend, of_state<add_dependencies>},      {grammar.undepend, of_state<drop_dependencies>},
      {grammar.source, of_state<tune_sources>},          {grammar.reset_sequence, of_state<reset_sequences>},
      {grammar.maintenance_plan, of_state<plan_maintenance>}, {grammar.maintenance_end, of_state<end_maintenance>},
      {grammar.rule_enable, of_state<enable_rule>},      {grammar.rule_disable, of_state<disable_rule>},
      {grammar.rule_rm, of_state<remove_rule>},          {grammar.rule_set, of_state<set_rule>},
      {grammar.rule_add, of_state<add_rule>},            {grammar.ack, of_state<acknowledge_alerts>},
      {grammar.add, add_component},                      {grammar.beat, of_state<send_beat>},
      {grammar.incident_open, of_state<open_incident>},  {grammar.incident_move, of_state<move_incident>},
      {grammar.set, set_details},                        {grammar.kind, of_state<change_kind>},
      {grammar.apply, apply_fleet_file}};
  for (const auto& [command, edit] : edits) {
    if (!command->parsed()) continue;
    if (command == grammar.reset_sequence) {
      const auto confirmed = confirm_reset(state, settings);
      if (!confirmed || !*confirmed) {
        std::fprintf(stderr, "velkin: %s\n", confirmed ? "nothing reset" : confirmed.error().c_str());
        return kExitFailure;
      }
    }
    if (command == grammar.apply) {
      const auto agreed = prepare_apply(state, settings);
      if (!agreed || !*agreed) {
        std::fprintf(stderr, "velkin: %s\n", agreed ? "nothing applied" : agreed.error().c_str());
        return kExitFailure;
      }
    }
    const int status = run_edit(state, settings, out, edit);
    std::exit(std::fflush(stdout) == 0 ? status : kExitFailure);
  }
  // A check that cannot look is UNKNOWN, a missing file too unless it may be missing.
  struct stat file{};
  if (check->parsed() && !in_store && !settings.allow_missing && ::stat(state.c_str(), &file) != 0 && errno == ENOENT) {
    return fail_to_look(velkin_state_store::os_error(ENOENT));
  }
  const auto now = velkin_contracts::Timestamp::now();
  std::expected<Fleet, std::string> fleet = std::unexpected(std::string());
  if (in_store) {
    auto stored = from_store(settings);
    if (!stored) return fail_to_look(stored.error());
    fleet = Fleet::of(std::move(stored->state), std::move(stored->details), now);
  } else {
    fleet = Fleet::load(state, now);
  }
  if (!fleet) return fail_to_look(fleet.error());
  int status = kExitSuccess;
  if (grammar.components->parsed()) status = list_components(*fleet, settings, out);
  if (grammar.incidents->parsed()) status = list_incidents(*fleet, settings, out);
  if (grammar.alerts->parsed()) status = list_alerts(*fleet, settings, out);
  if (grammar.rules->parsed() || grammar.rule_ls->parsed()) status = list_rules(*fleet, settings, out);
  if (grammar.windows->parsed()) status = list_windows(*fleet, settings, out);
  if (grammar.show->parsed()) status = show_component(*fleet, settings, out);
  if (check->parsed()) status = velkin::check(*fleet, settings, out);
  if (std::fflush(stdout) != 0) return kExitFailure;
  // The document is left to the end of the process: freeing it node by node would cost a good
  // share of a run on a large file.
  std::exit(status);
}
