/*
 * Turns a command-line model into man-page roff text. `roff` escapes every piece of user text.
 * `option_entries` writes one tagged paragraph per option. `usage_of` and `synopsis` build the
 * bold and italic usage lines. `command_entries` walks the commands and renames nested subcommands
 * to "parent child" before listing them. An option's words come from `Prose` under
 * "COMMAND:option" when it has an entry there, and otherwise from the option's own help text.
 */
#include "roff.hpp"

namespace docgen {

std::string roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A backslash becomes \e, roff's printable backslash, and a hyphen becomes \- so that it
    // prints as a minus sign rather than a hyphen.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line starting with . or ' would be read as a request, so a zero-width \& goes in front; only
  // the first character of the whole result is checked.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

namespace {

// Only the first name is used, always with "--" in front: names {"out"} give \-\-out. `names` must
// not be empty.
std::string flag_of(const Argument& a) { return "\\-\\-" + roff(a.names.front()); }

// A help text as a sentence of the manual: with its full stop.
std::string sentence(std::string text) {
  // Empty text stays empty, so later steps can still tell that no help was given; "Read the file"
  // becomes "Read the file.".
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace

std::string option_entries(const std::vector<Argument>& options, const std::string& command, const Prose& prose) {
  std::string out;
  for (const Argument& a : options) {
    // Top-level options come with `command` empty, so they are looked up as ":option".
    const auto words = prose.find(command + ":" + a.names.front());
    out += ".TP\n\\fB" + flag_of(a) + "\\fR";
    if (!a.value_name.empty()) out += " \\fI" + roff(a.value_name) + "\\fR";
    out += "\n";
    // A `Prose` entry wins over the declared help text.
    std::string text = sentence(words != prose.end() ? words->second : a.help);
    if (a.required) text += (text.empty() ? "" : " ") + std::string("Required.");
    if (!a.default_value.empty()) text += (text.empty() ? "" : " ") + std::string("Default: ") + a.default_value + ".";
    // For example, no help, required and default "x" give "Required. Default: x."; the placeholder
    // is used only when all three are missing, and it depends on whether the option takes a value.
    if (text.empty()) text = a.value_name.empty() ? "A flag." : "Any text.";
    // Escaping happens after the text is put together, so default values are escaped too.
    out += roff(text) + "\n";
  }
  return out;
}

namespace {

// " ARGUMENT [--option VALUE] ...": what follows a command's name in its usage.
std::string arguments_of(const Command& command) {
  std::string out;
  // A repeating positional gets "..." inside its italics: "\fIFILE...\fR".
  for (const Argument& p : command.positionals) out += " \\fI" + roff(p.value_name) + (p.repeats ? "..." : "") + "\\fR";
  for (const Argument& o : command.options) {
    std::string part = "\\fB" + flag_of(o) + "\\fR" + (o.value_name.empty() ? "" : " \\fI" + roff(o.value_name) + "\\fR");
    // Options that are not required are shown in brackets.
    out += o.required ? " " + part : " [" + part + "]";
  }
  return out;
}

}  // namespace

std::string usage_of(const Command& command) { return "\\fB" + roff(command.name) + "\\fR" + arguments_of(command); }

std::string synopsis(const std::string& program, const Command& top, const std::string& command_word) {
  std::string line = arguments_of(top);
  if (!command_word.empty()) line += " \\fI" + roff(command_word) + "\\fR ...";
  // substr(1) drops the leading space that `arguments_of` puts before each part; with no options
  // and no command word, only the ".B program" line is written.
  return ".B " + roff(program) + "\n" + (line.empty() ? "" : line.substr(1) + "\n");
}

std::string command_entries(const std::vector<Command>& commands, const Prose& prose) {
  std::string out;
  for (const Command& c : commands) {
    if (!c.subcommands.empty()) {
      // Each of its commands under both names: "journal check".
      std::vector<Command> named = c.subcommands;
      // The copy keeps the caller's names intact; each level of recursion prepends its own name,
      // and a command that has subcommands gets no entry of its own.
      for (Command& sub : named) sub.name = c.name + " " + sub.name;
      out += command_entries(named, prose);
      continue;
    }
    out += ".TP\n" + usage_of(c) + "\n" + roff(sentence(c.about)) + "\n";
    // Only the first alias is shown.
    if (!c.aliases.empty()) out += "Also called \\fB" + roff(c.aliases.front()) + "\\fR.\n";
    // `c.name` is already the joined name here, so `Prose` keys for a subcommand look like
    // "journal check:option".
    if (!c.options.empty()) out += ".RS\n" + option_entries(c.options, c.name, prose) + ".RE\n";
  }
  return out;
}

}  // namespace docgen
