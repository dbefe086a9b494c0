#include "grammar.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>
#include <set>

#include "brask_contracts/utf8.hpp"

namespace velkinctl {
namespace {

// Every value arrives as text; these checks run while parsing, so that a bad value is a
// usage error carrying the conversion's own message.
template <class IdType>
CLI::Validator identifier() {
  return CLI::Validator(
      [](std::string& text) {
        auto id = IdType::from_str(text);
        return id ? std::string() : id.error().message();
      },
      "");
}

template <class Int>
std::optional<Int> decimal(const std::string& text) {
  Int value{};
  const char* last = text.data() + text.size();
  const auto result = std::from_chars(text.data(), last, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != last) return std::nullopt;
  return value;
}

template <class Int>
CLI::Validator decimal_integer(const char* type_name) {
  return CLI::Validator(
      [type_name](std::string& text) {
        return decimal<Int>(text) ? std::string()
                                  : "invalid digit or out of range for " + std::string(type_name) +
                                        ": '" + text + "'";
      },
      "");
}

CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& text) {
        return brask_contracts::is_valid_utf8(text) ? std::string() : "invalid UTF-8 was detected";
      },
      "");
}

// The raw text of each argument as parsed, by argument id.
struct Values {
  std::string state = "velkin.json";
  bool json = false;
  std::map<std::string, std::string> text;
};

CLI::Option* once(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* positional(CLI::App* sub, Values& values, const char* id, const char* value_name) {
  return once(sub->add_option(id, values.text[id])->type_name(value_name)->required());
}

CLI::Option* option(CLI::App* sub, Values& values, const char* id, const char* value_name,
                    const char* help = "") {
  std::string flag = std::string("--") + id;
  for (char& c : flag) c = c == '_' ? '-' : c;
  return once(sub->add_option(flag, values.text[id], help)->type_name(value_name));
}

void declare(CLI::App& app, Values& values) {
  // The version belongs to the program alone: after a subcommand, -V and --version are
  // arguments the grammar does not define. The flag acts as soon as it is read, so that the
  // subcommands parsed so far tell where it stands.
  app.add_flag_callback(
         "-V,--version",
         [&app] {
           if (!app.get_subcommands().empty()) throw CLI::ExtrasError({"-V/--version"});
           throw CLI::CallForVersion("velkinctl 0.1.0", 0);
         },
         "Display program version information and exit")
      ->trigger_on_parse();
  app.require_subcommand(1, 1);
  // Global options are accepted after the subcommand too.
  app.fallthrough();
  once(app.add_option("--state", values.state)->type_name("STATE")->capture_default_str());
  once(app.add_flag("--json", values.json));

  auto* add = app.add_subcommand(
      "component-add", "Register a component with a heartbeat source (60s interval, 30s grace)");
  positional(add, values, "name", "NAME")->check(utf8_text());
  option(add, values, "kind", "KIND", "api|worker|database|queue|connector|...")
      ->default_val("api")
      ->check(utf8_text());
  option(add, values, "depends_on", "DEPENDS_ON", "Component this one depends on")
      ->check(identifier<ComponentId>());

  auto* beat = app.add_subcommand("beat", "Send a heartbeat for a component");
  positional(beat, values, "component", "COMPONENT")->check(identifier<ComponentId>());
  option(beat, values, "status", "STATUS", "operational|degraded|partial_outage|major_outage")
      ->default_val("operational")
      ->check(utf8_text());
  option(beat, values, "sequence", "SEQUENCE")->required()->check(decimal_integer<std::uint64_t>("u64"));

  app.add_subcommand("status", "Apply the freshness pass and show effective statuses");

  auto* open = app.add_subcommand("incident-open",
                                  "Open an incident for a component if its status warrants one");
  positional(open, values, "component", "COMPONENT")->check(identifier<ComponentId>());

  auto* move = app.add_subcommand(
      "incident-move",
      "Advance an incident: acknowledged|investigating|mitigating|monitoring|resolved|cancelled");
  positional(move, values, "incident", "INCIDENT")->check(identifier<IncidentId>());
  positional(move, values, "to", "TO")->check(utf8_text());

  auto* maintenance = app.add_subcommand(
      "maintenance", "Declare a maintenance window for a component (minutes from now)");
  positional(maintenance, values, "component", "COMPONENT")->check(identifier<ComponentId>());
  option(maintenance, values, "minutes", "MINUTES")
      ->default_val("60")
      ->check(decimal_integer<std::int64_t>("i64"));
  option(maintenance, values, "title", "TITLE")->default_val("planned maintenance")->check(utf8_text());

  auto* alert_add = app.add_subcommand(
      "alert-add", "Add an alert rule for a component (fires at degraded or worse)");
  positional(alert_add, values, "component", "COMPONENT")->check(identifier<ComponentId>());

  app.add_subcommand("alert-eval", "Evaluate alert rules");
  app.add_subcommand("summary", "Summary");
}

// The typed record from the parse result. Its failures cannot happen with the grammar above,
// which guarantees every value, but would be usage errors.
std::expected<Cli, std::string> typed(const CLI::App& app, const Values& values) {
  Cli cli{values.state, values.json, Status{}};
  const auto subcommands = app.get_subcommands();
  if (subcommands.empty()) return std::unexpected("a subcommand is required but one was not provided");
  const CLI::App& sub = *subcommands.front();
  std::string missing;
  auto text = [&](const char* id) -> const std::string& {
    static const std::string kAbsent;
    const auto it = values.text.find(id);
    if (it != values.text.end()) return it->second;
    if (missing.empty()) missing = id;
    return kAbsent;
  };
  auto component = [&] { return ComponentId::from_str(text("component")).value_or(ComponentId{}); };
  const std::string name = sub.get_name();
  if (name == "component-add") {
    ComponentAdd c{text("name"), text("kind"), std::nullopt};
    if (sub.get_option("--depends-on")->count() > 0) {
      c.depends_on = ComponentId::from_str(text("depends_on")).value_or(ComponentId{});
    }
    cli.command = c;
  } else if (name == "beat") {
    cli.command = Beat{component(), text("status"), decimal<std::uint64_t>(text("sequence")).value_or(0)};
  } else if (name == "status") {
    cli.command = Status{};
  } else if (name == "incident-open") {
    cli.command = IncidentOpen{component()};
  } else if (name == "incident-move") {
    cli.command = IncidentMove{IncidentId::from_str(text("incident")).value_or(IncidentId{}), text("to")};
  } else if (name == "maintenance") {
    cli.command = Maintenance{component(), decimal<std::int64_t>(text("minutes")).value_or(0), text("title")};
  } else if (name == "alert-add") {
    cli.command = AlertAdd{component()};
  } else if (name == "alert-eval") {
    cli.command = AlertEval{};
  } else if (name == "summary") {
    cli.command = Summary{};
  } else {
    return std::unexpected("the subcommand '" + name + "' wasn't recognized");
  }
  if (!missing.empty()) {
    return std::unexpected("the following required argument was not provided: " + missing);
  }
  return cli;
}

// The arguments for CLI11, last first. Two readings of CLI11 are mended on the way: it takes
// "--name=" like "--name" followed by the next argument, while an empty text after "=" is the
// empty value; and it reads "--flag=VALUE" as a value for the flag, which takes none.
std::vector<std::string> arguments_for(const CLI::App& app, int argc, const char* const* argv) {
  std::set<std::string> takes_value, flag;
  auto long_names = [&](const CLI::App& command) {
    for (const CLI::Option* o : command.get_options()) {
      for (const std::string& name : o->get_lnames()) (o->get_items_expected_max() > 0 ? takes_value : flag).insert(name);
    }
  };
  long_names(app);
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) long_names(*command);
  std::vector<std::string> args;
  bool value_next = false;       // the argument is the value of the option before it
  bool positional_only = false;  // after "--"
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (value_next || positional_only || !arg.starts_with("--")) {
      value_next = false;
      args.push_back(arg);
      continue;
    }
    positional_only = arg == "--";
    const auto equals = arg.find('=');
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    if (equals == std::string::npos) {
      value_next = takes_value.contains(name);
    } else if (flag.contains(name)) {
      throw CLI::ArgumentMismatch::FlagOverride("--" + name);
    } else if (equals + 1 == arg.size() && takes_value.contains(name)) {
      args.push_back("--" + name);
      args.emplace_back();
      continue;
    }
    args.push_back(arg);
  }
  std::reverse(args.begin(), args.end());
  return args;
}

}  // namespace

std::expected<Cli, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Velkin service health", "velkinctl"};
  Values values;
  declare(app, values);
  // "help [SUBCOMMAND]" prints the help of the program or of one subcommand.
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("subcommand", help_topics)->type_name("SUBCOMMAND");

  if (argc <= 1) {
    std::cerr << app.help();
    return std::unexpected(2);
  }
  try {
    auto args = arguments_for(app, argc, argv);
    app.parse(args);
    if (help->parsed()) {
      const CLI::App* topic = &app;
      for (const auto& name : help_topics) topic = topic->get_subcommand(name);
      // App::help would show the help of the subcommand parsed, "help" itself.
      std::cout << (topic == &app ? app.get_formatter()->make_help(&app, "velkinctl", CLI::AppFormatMode::Normal)
                                  : topic->help("velkinctl"));
      return std::unexpected(0);
    }
    auto cli = typed(app, values);
    if (!cli) {
      std::cerr << "error: " << cli.error() << "\n";
      return std::unexpected(2);
    }
    return std::move(*cli);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(app.exit(e) == 0 ? 0 : 2);
  } catch (const CLI::Error& e) {  // an unknown topic of "help"
    std::cerr << "error: " << e.what() << "\n";
    return std::unexpected(2);
  }
}

}  // namespace velkinctl
