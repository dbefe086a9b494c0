/*
 * Builds velkin's whole command line with CLI11: global options, the read commands, the edits
 * added by add_edits, and the completion model derived from them. Parsed values land in the one
 * Settings object, and Grammar keeps a pointer to each subcommand so the caller can tell which was
 * chosen. Several options have no bound variable: their check callback parses the text and stores
 * the result in settings while validating, so a value is set only once a parse has run.
 * Subcommands share fields such as settings.reference. That works because exactly one subcommand
 * is taken per run. Edit commands get --dry-run and the store options through one helper, and most
 * read commands get the store options in a loop.
 */
#include "velkin_grammar.hpp"

#include <limits>

#include "velkin_command_line/duration.hpp"
#include "velkin_command_line/parse.hpp"
#include "velkin_engine/edits.hpp"

namespace velkin {

namespace {

// A PostgreSQL store, by its URL or a file holding it (which keeps a password off the command line).
void store_options(CLI::App* command, Settings& settings) {
  // --store-file is declared to exclude --store, so giving both is a parse error.
  CLI::Option* url = command->add_option("--store", settings.store, "A PostgreSQL store: postgresql://USER@HOST/DATABASE")
                         ->type_name("URL");
  command->add_option("--store-file", settings.store_file, "A file holding the store's URL")
      ->type_name("FILE")
      ->check(velkin_command_line::existing_file())
      ->excludes(url);
}

}  // namespace

// Exactly one subcommand is required at the top. fallthrough lets options of the top level, such
// as --state and --json, also be given after the subcommand.
Grammar::Grammar() {
  app.set_version_flag("-V,--version", "velkin " VELKIN_VERSION);
  app.require_subcommand(1, 1);
  app.fallthrough();
  // With no --state, the VELKIN_STATE environment variable is used. capture_default_str shows the
  // field's initial value in the help.
  app.add_option("--state", state, "The state file; VELKIN_STATE when not given")
      ->type_name("STATE")
      ->envname("VELKIN_STATE")
      ->capture_default_str();
  app.add_flag("--json", settings.json, "One JSON value for scripts");

  components = app.add_subcommand("components", "Every component, worst effective status first")->alias("ls");
  // There is no bound variable here. The check lambda writes settings.status and returns an empty
  // string to accept, or the unknown-variant message to reject.
  components->add_option("--status", "Only components of this effective status (any spelling: major_outage, \"Major outage\")")
      ->type_name("STATUS")
      ->check([&](const std::string& text) {
        settings.status = velkin_contracts::from_any_spelling<velkin_contracts::ComponentStatus>(text);
        return settings.status ? std::string()
                               : velkin_contracts::unknown_variant_message<velkin_contracts::ComponentStatus>(text);
      });
  components->add_option("-l,--selector", settings.selector,
                         "Only components whose labels match: KEY=VALUE, KEY!=VALUE or KEY, separated by commas")
      ->type_name("SELECTOR");
  components->add_flag("-w,--wide", settings.wide, "Every column, however wide the terminal");
  completion = app.add_subcommand("completion", "Print the completion script of a shell: bash, zsh or fish");
  // A required positional limited to the three shells. The same list is offered again in
  // completion_model.
  completion->add_option("SHELL", settings.shell, "bash, zsh or fish")
      ->type_name("SHELL")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  incidents = app.add_subcommand("incidents", "Open incidents, newest first");
  incidents->add_flag("--all", settings.all, "Resolved and cancelled ones too");
  alerts = app.add_subcommand("alerts", "Fired alerts, newest first");
  // The help shows "24h". The transform turns the duration text into seconds and accepts anything
  // from 0 up to the int64 maximum.
  alerts->add_option("--since", settings.since_seconds, "How far back, in s, m, h or d")
      ->type_name("DURATION")
      ->default_str("24h")
      ->transform(velkin_command_line::duration(0, std::numeric_limits<std::int64_t>::max()));
  rules = app.add_subcommand("rules", "Alert rules with their last firing");
  windows = app.add_subcommand("windows", "Maintenance windows: active, then upcoming");
  windows->add_flag("--all", settings.all, "Past ones too");
  show = app.add_subcommand("show", "One component: by identifier, a unique prefix of it, or a unique name");
  // Shares settings.reference with import's FILE, apply's FILE and the edits' references; only one
  // of them is filled in any run.
  show->add_option("REF", settings.reference, "Identifier (any form), 4+ hex digits of one, or a name")
      ->type_name("REF")
      ->required();
  check = app.add_subcommand(
      "check", "One line and a monitoring-plugins exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN");
  // Without --allow-missing, a missing state file is reported as UNKNOWN.
  check->add_flag("--allow-missing", settings.allow_missing, "A state file that does not exist is an empty fleet, not UNKNOWN");
  export_ = app.add_subcommand(
      "export", "The whole current state (the file with its journal) as one state file; with -o, its details and mutes beside it");
  // The target path must not be the state's own file; that rule is stated in the help and enforced
  // elsewhere.
  export_->add_option("-o,--output", settings.output, "Write it to this file (replaced crash-safely), not to standard output; never the state's own")
      ->type_name("FILE");
  export_->add_flag("--fleet", settings.fleet, "The fleet file of the state (YAML), which velkin apply reads back");
  auto store = [&](CLI::App* command) { store_options(command, settings); };
  // The read commands read a store as they read the file.
  for (CLI::App* reads : {components, incidents, alerts, rules, windows, show, check, export_}) store(reads);
  import = app.add_subcommand("import", "Put a state file (with its journal) in a PostgreSQL store, made with velkind --migrate");
  import->add_option("FILE", settings.reference, "The state file")->type_name("FILE")->required()->check(velkin_command_line::existing_file());
  store(import);
  import->add_flag("--replace", settings.replace, "Replace the fleet the store holds");
  // A local pointer only: dispatch goes through journal_check and journal_salvage, and journal
  // itself requires exactly one of them.
  CLI::App* journal = app.add_subcommand("journal", "The journal beside the state file");
  journal->require_subcommand(1, 1);
  journal_check = journal->add_subcommand("check", "Each segment as a load reads it: its records, a torn tail, each fault and what salvage drops");
  journal_salvage = journal->add_subcommand(
      "salvage", "Drop what each fault holds, keeping it in SEGMENT.damaged");
  // The edits are added last, into the same app and settings.
  add_edits();
}

namespace {

using velkin_contracts::ComponentStatus;
using velkin_contracts::IncidentSeverity;

// An option holding one of an enumeration's texts.
template <class E>
CLI::Option* enumerated(CLI::App* command, const char* name, std::optional<E>& field, const char* help) {
  // The option has no bound variable; field is filled by the check. field is captured by
  // reference, so it has to outlive the app, as members of settings do.
  return command->add_option(name)->description(help)->type_name("TEXT")->check([&field](const std::string& text) {
    field = velkin_contracts::from_any_spelling<E>(text);
    return field ? std::string() : velkin_contracts::unknown_variant_message<E>(text);
  });
}

// A required positional named REF. completion_model completes REF with component names.
CLI::Option* reference(CLI::App* command, std::string& field) {
  return command->add_option("REF", field, "A component: its identifier, 4+ hex digits of it, or its name")
      ->type_name("REF")
      ->required();
}

CLI::Option* rule_reference(CLI::App* command, std::string& field) {
  // The positional is named RULE, which has no entry in completion_model's type map.
  return command->add_option("RULE", field, "A rule: its identifier, or 4+ hex digits of it")->type_name("RULE")->required();
}

}  // namespace

void Grammar::add_edits() {
  // Edit durations are capped at velkin_engine::kLongestPaceSeconds. min is 1 for an interval, a
  // mute or a window length, and 0 for grace and cooldown.
  const auto duration = [](std::int64_t min) {
    return velkin_command_line::duration(min, velkin_engine::kLongestPaceSeconds);
  };
  // An edit of the state, in the file or a store.
  auto edit = [&](CLI::App* parent, const char* name, const std::string& about) {
    CLI::App* command = parent->add_subcommand(name, about);
    command->add_flag("-n,--dry-run", settings.dry_run, "Say what would change, and write nothing");
    store_options(command, settings);
    return command;
  };
  // What people say of a component, beside the state.
  auto detail_options = [&](CLI::App* command) {
    // --label and --unlabel may repeat, filling the vectors in settings. For the text options, an
    // empty string clears the value.
    command->add_option("-l,--label", settings.labels, "A label, KEY=VALUE (may be given again): team=payments, env=prod")
        ->type_name("KEY=VALUE");
    command->add_option("--unlabel", settings.unlabels, "Remove the label KEY (may be given again)")->type_name("KEY");
    command->add_option("--owner", settings.owner, "Who owns it: a team, a person, an address (\"\" for none)")->type_name("TEXT");
    command->add_option("--description", settings.description, "What it does (\"\" for none)")->type_name("TEXT");
    command->add_option("--display-name", settings.display_name, "The name customers see (\"\" for its name)")->type_name("TEXT");
    command->add_option("--slo", settings.slo, "The availability aimed at, in percent: 99.9 (\"\" for none)")->type_name("PERCENT");
  };
  // velkinctl's own commands, naming components as velkin does.
  add = edit(&app, "add", velkin_subcommands::ComponentAdd::about());
  add->add_option("NAME", settings.name, "Its name, which no other component has")->type_name("NAME")->required();
  add->add_option("--kind", settings.kind, "api|worker|database|queue|connector|...")->type_name("KIND")->capture_default_str();
  // A single reference here, unlike depend's ON, which takes several.
  add->add_option("--depends-on", settings.depends_on, "A component it depends on")->type_name("REF");
  detail_options(add);
  beat = edit(&app, "beat", velkin_subcommands::Beat::about() + ", as velkind takes one");
  reference(beat, settings.reference);
  beat->add_option("--status", settings.beat_status, "operational|degraded|partial_outage|major_outage")
      ->type_name("STATUS")
      ->capture_default_str();
  // When --sequence is not given, the help promises the source's last sequence plus one.
  beat->add_option("--sequence", settings.sequence, "Its sequence; the source's last + 1 when not given")->type_name("N");
  // The incident group is not an edit itself; its open and move subcommands carry --dry-run and
  // the store options.
  CLI::App* incident = app.add_subcommand("incident", "Open an incident for a component, or move one along");
  incident->require_subcommand(1, 1);
  incident_open = edit(incident, "open", velkin_subcommands::IncidentOpen::about());
  reference(incident_open, settings.reference);
  incident_move = edit(incident, "move", velkin_subcommands::IncidentMove::about());
  incident_move->add_option("INCIDENT", settings.reference, "An incident's identifier, or 4+ hex digits of it")
      ->type_name("INCIDENT")
      ->required();
  // The status text is kept as given in settings.incident_to; nothing here checks it.
  incident_move->add_option("TO", settings.incident_to, "The status it moves to")->type_name("TO")->required();

  rm = edit(&app, "rm", "Remove components, their sources, rules and windows to come; their open incidents are cancelled");
  // Takes one or more references, collected into settings.references.
  rm->add_option("REF", settings.references, "Components: identifiers, 4+ hex digits of one, or names")
      ->type_name("REF")
      ->required();
  rm->add_flag("--force", settings.force, "Remove them from the dependencies of the components that depend on them");
  rename = edit(&app, "rename", "Give a component a new name, which no other component has");
  reference(rename, settings.reference);
  rename->add_option("NEW-NAME", settings.new_name, "Its name from now on")->type_name("NEW-NAME")->required();
  kind = edit(&app, "kind", "Change what kind of component it is");
  reference(kind, settings.reference);
  kind->add_option("KIND", settings.kind, "api|worker|database|queue|connector|...")->type_name("KIND")->required();
  set = edit(&app, "set", "Labels, owner, description, display name and availability target of a component");
  reference(set, settings.reference);
  detail_options(set);
  depend = edit(&app, "depend", "Add dependencies: the component is degraded while one of them fails");
  reference(depend, settings.reference);
  depend->add_option("ON", settings.references, "The components it depends on")->type_name("ON")->required();
  undepend = edit(&app, "undepend", "Drop dependencies");
  reference(undepend, settings.reference);
  undepend->add_option("ON", settings.references, "The components it no longer depends on")->type_name("ON")->required();
  source = edit(&app, "source", "How often a component's heartbeat sources must beat, and the grace after");
  reference(source, settings.reference);
  // An interval must be at least 1 second; grace may be 0.
  source->add_option("--interval", settings.interval_seconds, "A beat expected this often, in s, m, h or d")
      ->type_name("DURATION")
      ->transform(duration(1));
  source->add_option("--grace", settings.grace_seconds, "Silence allowed past the interval before the component is unknown")
      ->type_name("DURATION")
      ->transform(duration(0));

  CLI::App* maintenance = app.add_subcommand("maintenance", "Plan maintenance windows, or end them");
  maintenance->require_subcommand(1, 1);
  maintenance_plan = edit(maintenance, "plan", "A window for components: maintenance hides their outages while it lasts");
  maintenance_plan->add_option("REF", settings.references, "The components it covers")->type_name("REF")->required();
  maintenance_plan->add_option("--start", settings.start, "When it begins: an RFC 3339 time, +DURATION from now, or now")
      ->type_name("TIME")
      ->default_str("now");
  // --for is required and at least 1 second; --start is shown as "now" in the help.
  maintenance_plan->add_option("--for", settings.for_seconds, "How long it lasts, in s, m, h or d")
      ->type_name("DURATION")
      ->required()
      ->transform(duration(1));
  maintenance_plan->add_option("--title", settings.title, "What it is for")->type_name("TEXT")->capture_default_str();
  maintenance_end = edit(maintenance, "end",
                         "End a window now (one to come is cancelled); a component's active windows when a REF names one");
  // One argument may name either a window or a component. find_window in references.hpp separates
  // the two by returning nullopt when no window matches.
  maintenance_end->add_option("WINDOW|REF", settings.reference, "A window's identifier or 4+ hex digits of it, or a component")
      ->type_name("WINDOW|REF")
      ->required();

  CLI::App* rule = app.add_subcommand("rule", "Alert rules: list, add, change, enable, disable, remove");
  rule->require_subcommand(1, 1);
  // A plain subcommand, not an edit, so it has neither --dry-run nor the store options.
  rule_ls = rule->add_subcommand("ls", "Alert rules with their last firing (as rules)");
  rule_enable = edit(rule, "enable", "Let a rule fire again");
  rule_reference(rule_enable, settings.reference);
  rule_disable = edit(rule, "disable", "Keep a rule from firing, without removing it");
  rule_reference(rule_disable, settings.reference);
  rule_rm = edit(rule, "rm", "Remove a rule; the alerts it fired stay");
  rule_reference(rule_rm, settings.reference);
  auto tuning = [&](CLI::App* command) {
    command->add_option("--cooldown", settings.cooldown_seconds, "Fire at most once in this long, in s, m, h or d")
        ->type_name("DURATION")
        ->transform(duration(0));
    enumerated(command, "--trigger", settings.trigger,
               "Fire at this effective status or worse: degraded, partial_outage or major_outage");
    enumerated(command, "--severity", settings.severity, "The severity of what it fires: info, minor, major, critical");
  };
  rule_set = edit(rule, "set", "Change a rule's cooldown, trigger or severity");
  rule_reference(rule_set, settings.reference);
  tuning(rule_set);
  // The help text is built from defaults::kAlertCooldownSeconds, so it stays in step with the
  // constant.
  const std::string rule_defaults = "degraded or worse, major, " +
                                    std::to_string(velkin_contracts::defaults::kAlertCooldownSeconds) + "s cooldown";
  rule_add = edit(rule, "add", "Add a rule for a component (" + rule_defaults + " unless told)");
  reference(rule_add, settings.reference);
  tuning(rule_add);
  // Without --duplicate, a new rule that fires on the same statuses as an enabled one is refused.
  rule_add->add_flag("--duplicate", settings.duplicate, "Add it even though an enabled rule fires on the same statuses");
  ack = edit(&app, "ack", "Acknowledge a rule's alerts, or those of a component's rules: velkind stops repeating the outage");
  ack->add_option("RULE|REF", settings.reference, "A rule's identifier or 4+ hex digits of it, or a component")
      ->type_name("RULE|REF")
      ->required();
  mute = edit(&app, "mute",
              "Hold the notices of a component, or of those a name glob, kind and labels match, for a while; or list the mutes");
  // REF is optional here, because mutes can also select components by --name, --kind or --label.
  mute->add_option("REF", settings.reference, "A component: its identifier, 4+ hex digits of it, or its name")->type_name("REF");
  mute->add_option("--name", settings.mute_name, "Every component whose name matches this glob: 'orders-*'")->type_name("GLOB");
  enumerated(mute, "--kind", settings.mute_kind, "Every component of this kind");
  mute->add_option("-l,--label", settings.labels, "Every component with this label, KEY=VALUE (may be given again)")
      ->type_name("KEY=VALUE");
  mute->add_option("--for", settings.for_seconds, "How long, in s, m, h or d")->type_name("DURATION")->transform(duration(1));
  mute->add_option("--comment", settings.comment, "Why, for whoever looks")->type_name("TEXT");
  mute->add_option("--by", settings.by, "Who sets it (the login running velkin when not given)")->type_name("WHO");
  // Not made with edit, so it gets the store options explicitly but no --dry-run.
  mute_ls = mute->add_subcommand("ls", "The mutes in force");
  store_options(mute_ls, settings);
  unmute = edit(&app, "unmute", "End a mute now: by its identifier or 4+ hex digits of it, or every mute of a component");
  unmute->add_option("MUTE|REF", settings.reference, "A mute's identifier or 4+ hex digits of it, or a component")
      ->type_name("MUTE|REF")
      ->required();

  reset_sequence = edit(&app, "reset-sequence", "Let a component's sender start its sequence again");
  reference(reset_sequence, settings.reference);
  // The next beat has to carry a sequence larger than --to.
  reset_sequence->add_option("--to", settings.to, "The last sequence taken: the next beat must carry a larger one")
      ->type_name("N");
  // Without --yes, a confirmation is asked only when running on a terminal.
  reset_sequence->add_flag("-y,--yes", settings.yes, "Do not ask first (it asks only on a terminal)");

  apply = edit(&app, "apply", "Make the fleet what a fleet file (YAML) says, printing the plan: what is added, changed, removed");
  apply->add_option("FILE", settings.reference, "The fleet file, as export --fleet writes one")
      ->type_name("FILE")
      ->required()
      ->check(velkin_command_line::existing_file());
  // --prune removes components missing from the file, the way rm --force would. --yes skips the
  // question before pruning.
  apply->add_flag("--prune", settings.prune, "Remove the components the file does not name, as rm --force does");
  apply->add_flag("-y,--yes", settings.yes, "Do not ask before pruning (it asks only on a terminal)");
}

// The type names set above are the keys of this map, so renaming a type_name changes how that
// argument is completed. Argument types map to value sets: STATUS to the ComponentStatus texts,
// KIND to the ComponentType texts, SHELL to the three shells, and REF-like names to "names".
velkin_command_line::CompletionModel completion_model(const CLI::App& app) {
  return {"velkin",
          velkin_command_line::model_of(app).options,
          velkin_command_line::subcommands_of(app),
          {{"STATE", "files"}, {"FILE", "files"}, {"STATUS", "statuses"}, {"REF", "names"}, {"ON", "names"}, {"WINDOW|REF", "names"},
           {"RULE|REF", "names"}, {"MUTE|REF", "names"}, {"KIND", "kinds"}, {"SHELL", "shells"}},
          {{"statuses", velkin_contracts::all_texts<velkin_contracts::ComponentStatus>()},
           {"kinds", velkin_contracts::all_texts<velkin_contracts::ComponentType>()},
           {"shells", {"bash", "zsh", "fish"}}},
          "VELKIN_STATE"};
}

// Builds a fresh Grammar just to describe it. The app reference passed to use is valid only during
// the call.
void describe_command_line(const std::function<void(const CLI::App&)>& use) {
  const Grammar grammar;
  use(grammar.app);
}

}  // namespace velkin
