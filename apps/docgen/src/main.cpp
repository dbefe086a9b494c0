// velkin-docgen TEMPLATES OUT VERSION: the manual pages of the four programs (their prose from
// TEMPLATES, their synopses, commands and options from the declarations) and the completions of
// velkinctl and velkin for bash, zsh and fish, written to OUT.
#include <fstream>
#include <iostream>
#include <sstream>

#include "velkin_command_line/completions.hpp"
#include "grammar.hpp"
#include "page_grammar.hpp"
#include "velkin_grammar.hpp"
#include "options.hpp"
#include "roff.hpp"
#include "velkin_contracts/enums.hpp"

namespace {

// Reads the whole template file into one string.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and writes the file. The stream state is checked once after writing, and a failure
// ends the program with status 1.
void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) {
    std::cerr << "velkin-docgen: cannot write " << path << "\n";
    std::exit(1);
  }
}

// Replaces every occurrence of each key, taking the keys in map order. The search resumes after
// the inserted value, so a value that contains its key is not expanded again: "@V@" with "1.0"
// turns "a@V@b@V@" into "a1.0b1.0".
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Joins the words, each passed through docgen::roff, with ", ": {"a", "b"} gives "a, b".
std::string roff_list(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + docgen::roff(w);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly three arguments are needed; otherwise the usage line is printed and the status is 2.
  if (argc != 4) {
    std::cerr << "usage: velkin-docgen TEMPLATES OUT VERSION\n";
    return 2;
  }
  const std::string templates = argv[1], out = argv[2], version = argv[3];
  // Creates OUT and any missing parents; the throwing overload raises an error on failure.
  std::filesystem::create_directories(out);
  using namespace velkin_contracts;
  // This list fills @TARGETS@ in the manual page and the "targets" candidates for TO in the
  // completions.
  std::vector<std::string> targets = velkin_contracts::all_texts<IncidentStatus>();
  targets.erase(targets.begin());  // nothing moves back to open

  // Words for the arguments that velkinctl's command line declares without a help text.
  const docgen::Prose prose = {
      {":state", "The state file."},
      {":json", "Print a compact JSON value instead of the line of text."},
      {"beat:sequence", "The heartbeat's sequence number, 0 to 18446744073709551615; it must grow from one beat to the next."},
      {"maintenance:minutes", "The window's length from now, in minutes; zero and negative lengths are accepted."},
      {"maintenance:title", "The window's title."}};
  // Each describe_* call builds its program's grammar and hands it to the lambda. Everything that
  // reads the CLI::App is therefore done inside the callback, while the grammar exists.
  velkinctl::describe_command_line([&](const CLI::App& app) {
    const velkin_command_line::Command top = velkin_command_line::model_of(app);
    std::vector<velkin_command_line::Command> commands = velkin_command_line::subcommands_of(app);
    // The page's prose comes from its template; the synopsis, options, commands and value lists
    // are generated from the declarations.
    write(out + "/velkinctl.1",
          filled(read(templates + "/velkinctl.1.in"),
                 {{"@VERSION@", version},
                  {"@SYNOPSIS@", docgen::synopsis("velkinctl", top, "SUBCOMMAND")},
                  {"@GLOBAL_OPTIONS@", docgen::option_entries(top.options, "", prose)},
                  {"@COMMANDS@", docgen::command_entries(commands, prose)},
                  {"@KINDS@", roff_list(velkin_contracts::all_texts<ComponentType>())},
                  {"@STATUSES@", roff_list(velkin_contracts::all_texts<ComponentStatus>())},
                  {"@TARGETS@", roff_list(targets)}}));
    // Maps each value name set by type_name in the grammar to a source. COMPONENT and DEPENDS_ON
    // both complete component identifiers, STATE completes files, and the KIND, STATUS and TO
    // sources are the fixed lists given next.
    velkin_command_line::CompletionModel model{
        "velkinctl",
        top.options,
        commands,
        {{"STATE", "files"}, {"COMPONENT", "components"}, {"DEPENDS_ON", "components"}, {"INCIDENT", "incidents"},
         {"KIND", "kinds"}, {"STATUS", "statuses"}, {"TO", "targets"}, {"SUBCOMMAND", "subcommands"}},
        {{"kinds", velkin_contracts::all_texts<ComponentType>()}, {"statuses", velkin_contracts::all_texts<ComponentStatus>()}, {"targets", targets}},
        ""};  // velkinctl keeps its fixed default
    // All three shells are generated from the same model, so their candidates match.
    write(out + "/velkinctl.bash", velkin_command_line::bash_completion(model));
    write(out + "/_velkinctl", velkin_command_line::zsh_completion(model));
    write(out + "/velkinctl.fish", velkin_command_line::fish_completion(model));
  });
  // velkind gets only a section 8 page and no completions.
  velkind::describe_options([&](const CLI::App& app) {
    const velkin_command_line::Command top = velkin_command_line::model_of(app);
    write(out + "/velkind.8", filled(read(templates + "/velkind.8.in"),
                                     {{"@VERSION@", version},
                                      {"@SYNOPSIS@", docgen::synopsis("velkind", top)},
                                      {"@OPTIONS@", docgen::option_entries(top.options)}}));
  });
  velkin::describe_command_line([&](const CLI::App& app) {
    const velkin_command_line::Command top = velkin_command_line::model_of(app);
    // velkin supplies its own completion model, unlike the literal one built for velkinctl.
    const velkin_command_line::CompletionModel model = velkin::completion_model(app);
    write(out + "/velkin.bash", velkin_command_line::bash_completion(model));
    write(out + "/_velkin", velkin_command_line::zsh_completion(model));
    write(out + "/velkin.fish", velkin_command_line::fish_completion(model));
    // velkin's command entries are written without the extra prose given to velkinctl.
    write(out + "/velkin.1", filled(read(templates + "/velkin.1.in"),
                                    {{"@VERSION@", version},
                                     {"@SYNOPSIS@", docgen::synopsis("velkin", top, "COMMAND")},
                                     {"@OPTIONS@", docgen::option_entries(top.options)},
                                     {"@COMMANDS@", docgen::command_entries(velkin_command_line::subcommands_of(app))}}));
  });
  // velkin-page gets only a manual page.
  velkin_page::describe_command_line([&](const CLI::App& app) {
    const velkin_command_line::Command top = velkin_command_line::model_of(app);
    write(out + "/velkin-page.1", filled(read(templates + "/velkin-page.1.in"),
                                         {{"@VERSION@", version},
                                          {"@SYNOPSIS@", docgen::synopsis("velkin-page", top)},
                                          {"@OPTIONS@", docgen::option_entries(top.options)}}));
  });
  // Reaching this point means every file was written, because write ends the program on any
  // failure.
  return 0;
}
