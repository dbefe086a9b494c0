/*
 * Registers a "help" subcommand, parses the command line and decides whether the program goes on.
 * It returns an exit code when parsing or help handling has ended the run, and std::nullopt when
 * the parsed command should run. A mistyped command word is reported through unknown_command with
 * a suggestion. "help" followed by command names prints the help of the subcommand they lead to.
 */
#include "velkin_command_line/parse.hpp"

#include <cstdio>

#include "velkin_command_line/suggest.hpp"

namespace velkin_command_line {

std::optional<int> parse_or_exit(CLI::App& app, int argc, const char* const* argv) {
  std::vector<std::string> topics;
  // Added before parsing so that "prog help a b" parses into `topics` rather than failing as
  // unknown words.
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given command");
  help->add_option("command", topics)->type_name("COMMAND");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Checked before CLI11's own message so that a mistyped command gets a "did you mean" hint.
    if (const auto unknown = unknown_command(app, argc, argv)) {
      std::fprintf(stderr, "%s\nRun with --help for more information.\n", unknown->c_str());
      return 2;
    }
    // CLI11's help and version requests exit 0, and every other parse error maps to 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!help->parsed()) return std::nullopt;
  const CLI::App* topic = &app;
  std::string path = app.get_name();  // the commands above the topic, for its usage line
  for (const auto& name : topics) {
    try {
      // The path lags one step behind the topic. For topics {a, b}, path is "prog a" when b is
      // reached, so b's usage reads "prog a b".
      if (topic != &app) path += " " + topic->get_name();
      topic = topic->get_subcommand(name);
    } catch (const CLI::Error&) {
      std::fprintf(stderr, "%s: no command '%s' to help with\n", app.get_name().c_str(), name.c_str());
      return 2;
    }
  }
  // App::help of the program would show the help of the command parsed, "help" itself.
  const std::string text = topic == &app
                               ? app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                               : topic->help(path);
  std::fputs(text.c_str(), stdout);
  return 0;
}

CLI::Validator existing_file() {
  CLI::Validator check = CLI::ExistingFile;
  // With an empty description the validator adds no text to the option's help line.
  check.description("");
  return check;
}

}  // namespace velkin_command_line
