#include "roff.hpp"

namespace docgen {

std::string roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

namespace {

std::string flag_of(const Argument& a) { return "\\-\\-" + roff(a.names.front()); }

}  // namespace

std::string option_entries(const std::vector<Argument>& options, const std::string& command, const Prose& prose) {
  std::string out;
  for (const Argument& a : options) {
    const auto words = prose.find(command + ":" + a.names.front());
    out += ".TP\n\\fB" + flag_of(a) + "\\fR";
    if (!a.value_name.empty()) out += " \\fI" + roff(a.value_name) + "\\fR";
    out += "\n";
    std::string text = words != prose.end() ? words->second : a.help;
    if (a.required) text += (text.empty() ? "" : " ") + std::string("Required.");
    if (!a.default_value.empty()) text += (text.empty() ? "" : " ") + std::string("Default: ") + a.default_value + ".";
    if (text.empty()) text = a.value_name.empty() ? "A flag." : "Any text.";
    out += roff(text) + "\n";
  }
  return out;
}

std::string usage_of(const Command& command) {
  std::string out = "\\fB" + roff(command.name) + "\\fR";
  for (const Argument& p : command.positionals) out += " \\fI" + roff(p.value_name) + "\\fR";
  for (const Argument& o : command.options) {
    std::string part = "\\fB" + flag_of(o) + "\\fR" + (o.value_name.empty() ? "" : " \\fI" + roff(o.value_name) + "\\fR");
    out += o.required ? " " + part : " [" + part + "]";
  }
  return out;
}

std::string command_entries(const std::vector<Command>& commands, const Prose& prose) {
  std::string out;
  for (const Command& c : commands) {
    out += ".TP\n" + usage_of(c) + "\n" + roff(c.about) + "\n";
    if (!c.aliases.empty()) out += "Also called \\fB" + roff(c.aliases.front()) + "\\fR.\n";
    if (!c.options.empty()) out += ".RS\n" + option_entries(c.options, c.name, prose) + ".RE\n";
  }
  return out;
}

}  // namespace docgen
