#include "grammar.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>
#include <set>
#include <tuple>

#include "brask_contracts/utf8.hpp"
#include "velkin_command_line/suggest.hpp"
#include "velkin_contracts/defaults.hpp"

namespace velkinctl {
namespace {

constexpr const char* kVersion = "velkinctl " VELKIN_VERSION;

// The conversion of an argument's text into its field's type, or the conversion's message.
template <class T>
std::expected<T, std::string> convert(const std::string& text) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!brask_contracts::is_valid_utf8(text)) return std::unexpected("invalid UTF-8 was detected");
    return text;
  } else if constexpr (std::is_integral_v<T>) {
    T value{};
    const char* last = text.data() + text.size();
    const auto result = std::from_chars(text.data(), last, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != last) {
      return std::unexpected(std::string("invalid digit or out of range for ") +
                             (std::is_signed_v<T> ? "i64" : "u64") + ": '" + text + "'");
    }
    return value;
  } else {
    auto id = T::from_str(text);
    if (!id) return std::unexpected(id.error().message());
    return *id;
  }
}

template <class T>
struct ValueOf {
  using Type = T;
};
template <class T>
struct ValueOf<std::optional<T>> {
  using Type = T;
};

// Stores each value given (or defaulted) straight into `field`, converted while parsing, so
// that a bad value is a usage error carrying the conversion's own message.
template <class T>
CLI::Validator into(T& field) {
  return CLI::Validator(
      [&field](std::string& text) -> std::string {
        auto value = convert<typename ValueOf<T>::Type>(text);
        if (!value) return value.error();
        field = std::move(*value);
        return {};
      },
      "");
}

CLI::Option* once(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

template <class T>
CLI::Option* positional(CLI::App& sub, const char* id, const char* value_name, T& field) {
  return once(sub.add_option(id)->type_name(value_name)->required()->check(into(field)));
}

template <class T>
CLI::Option* option(CLI::App& sub, const char* flag, const char* value_name, T& field,
                    const std::string& help = "") {
  return once(sub.add_option(flag, help)->type_name(value_name)->check(into(field)));
}

// Each subcommand's arguments, bound to its record.
void declare(CLI::App& sub, ComponentAdd& c) {
  positional(sub, "name", "NAME", c.name);
  option(sub, "--kind", "KIND", c.kind, "api|worker|database|queue|connector|...")->default_val(c.kind);
  option(sub, "--depends-on", "DEPENDS_ON", c.depends_on, "Component this one depends on");
}
void declare(CLI::App& sub, Beat& c) {
  positional(sub, "component", "COMPONENT", c.component);
  option(sub, "--status", "STATUS", c.status, "operational|degraded|partial_outage|major_outage")
      ->default_val(std::string(velkin_contracts::to_text(velkin_contracts::defaults::kBeatStatus)));
  option(sub, "--sequence", "SEQUENCE", c.sequence)->required();
}
void declare(CLI::App& sub, IncidentOpen& c) { positional(sub, "component", "COMPONENT", c.component); }
void declare(CLI::App& sub, IncidentMove& c) {
  positional(sub, "incident", "INCIDENT", c.incident);
  positional(sub, "to", "TO", c.to);
}
void declare(CLI::App& sub, Maintenance& c) {
  positional(sub, "component", "COMPONENT", c.component);
  option(sub, "--minutes", "MINUTES", c.minutes)->default_val(defaults::kMaintenanceMinutes);
  option(sub, "--title", "TITLE", c.title)->default_val(std::string(defaults::kMaintenanceTitle));
}
void declare(CLI::App& sub, AlertAdd& c) { positional(sub, "component", "COMPONENT", c.component); }
void declare(CLI::App&, Status&) {}
void declare(CLI::App&, AlertEval&) {}
void declare(CLI::App&, Summary&) {}

// The grammar with a record of every subcommand for the parse to fill; the one parsed becomes
// the command.
struct Grammar {
  CLI::App app{"Velkin service health", "velkinctl"};
  Cli cli{"velkin.json", false, Status{}};
  template <class>
  struct RecordsOf;
  template <class... Commands>
  struct RecordsOf<std::variant<Commands...>> {
    using Type = std::tuple<Commands...>;
  };
  RecordsOf<Command>::Type records;
  std::array<CLI::App*, std::variant_size_v<Command>> subcommands{};
  CLI::App* help = nullptr;
  std::vector<std::string> help_topics;

  Grammar() {
    // The version belongs to the program alone: after a subcommand, -V and --version are
    // arguments the grammar does not define. The flag acts as soon as it is read, so that the
    // subcommands parsed so far tell where it stands.
    app.add_flag_callback(
           "-V,--version",
           [this] {
             if (!app.get_subcommands().empty()) throw CLI::ExtrasError({"-V/--version"});
             throw CLI::CallForVersion(kVersion, 0);
           },
           "Display program version information and exit")
        ->trigger_on_parse();
    app.require_subcommand(1, 1);
    // Global options are accepted after the subcommand too.
    app.fallthrough();
    once(app.add_option("--state", cli.state)->type_name("STATE")->capture_default_str());
    once(app.add_flag("--json", cli.json));
    std::apply(
        [this](auto&... record) {
          std::size_t i = 0;
          ((subcommands[i] = app.add_subcommand(record.kName, record.about()), declare(*subcommands[i++], record)),
           ...);
        },
        records);
    // "help [SUBCOMMAND]" prints the help of the program or of one subcommand.
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", help_topics)->type_name("SUBCOMMAND");
  }

  // The record of the subcommand parsed, as the command.
  Command parsed_command() {
    Command command;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((subcommands[I]->parsed() ? (void)(command = std::move(std::get<I>(records))) : void()), ...);
    }(std::make_index_sequence<std::variant_size_v<Command>>{});
    return command;
  }

  [[nodiscard]] std::string help_text() const {
    const CLI::App* topic = &app;
    for (const auto& name : help_topics) topic = topic->get_subcommand(name);
    // App::help would show the help of the subcommand parsed, "help" itself.
    return topic == &app ? app.get_formatter()->make_help(&app, "velkinctl", CLI::AppFormatMode::Normal)
                         : topic->help("velkinctl");
  }
};

// The arguments for CLI11, last first. Two readings of CLI11 are mended on the way: it takes
// "--name=" like "--name" followed by the next argument, while an empty text after "=" is the
// empty value; and it reads "--flag=VALUE" as a value for the flag, which takes none.
std::vector<std::string> arguments_for(const CLI::App& app, int argc, const char* const* argv) {
  std::set<std::string> takes_value, flag;
  auto long_names = [&](const CLI::App& command) {
    for (const CLI::Option* o : command.get_options()) {
      for (const std::string& name : o->get_lnames()) {
        (o->get_items_expected_max() > 0 ? takes_value : flag).insert(name);
      }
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

void describe_command_line(const std::function<void(const CLI::App&)>& use) {
  Grammar grammar;
  use(grammar.app);
}

std::expected<Cli, ExitStatus> parse_command_line(int argc, const char* const* argv) {
  Grammar grammar;
  CLI::App& app = grammar.app;
  if (argc <= 1) {
    std::cerr << app.help();
    return std::unexpected(kExitUsage);
  }
  try {
    auto args = arguments_for(app, argc, argv);
    app.parse(args);
    if (grammar.help->parsed()) {
      std::cout << grammar.help_text();
      return std::unexpected(kExitSuccess);
    }
    grammar.cli.command = grammar.parsed_command();
    return std::move(grammar.cli);
  } catch (const CLI::ParseError& e) {
    if (const auto unknown = velkin_command_line::unknown_command(app, argc, argv)) {
      std::cerr << *unknown << "\nRun with --help for more information.\n";
      return std::unexpected(kExitUsage);
    }
    return std::unexpected(app.exit(e) == 0 ? kExitSuccess : kExitUsage);
  } catch (const CLI::Error& e) {  // an unknown topic of "help"
    std::cerr << "error: " << e.what() << "\n";
    return std::unexpected(kExitUsage);
  }
}

}  // namespace velkinctl
