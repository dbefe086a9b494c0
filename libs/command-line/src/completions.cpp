#include "velkin_command_line/completions.hpp"

#include <algorithm>

namespace velkin_command_line {

namespace {

std::string joined(const std::vector<std::string>& words, const char* separator = " ") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
  return out;
}

// The prefix of the shell functions of a program's completion: "_velkinctl", "_velkin".
std::string prefix_of(const CompletionModel& m) {
  std::string name = m.program;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return "_" + name;
}

// The state file's readers, with the shell's own tools, from its fixed indented form: the
// identifiers of one map ("components" or "incidents", the keys at the second level of
// indentation between the map's opening and closing lines), the components' names, and each
// component's identifier with its name (a tab between).
std::string readers(const CompletionModel& m) {
  const std::string p = prefix_of(m);
  return p + "_ids() {\n"
         "  [ -r \"$2\" ] || return 0\n"
         "  sed -n \"/^  \\\"$1\\\": {\\$/,/^  }/s/^    \\\"\\([0-9a-f-]\\{36\\}\\)\\\": {\\$/\\1/p\" \"$2\"\n"
         "}\n" +
         p + "_names() {\n"
         "  [ -r \"$1\" ] || return 0\n"
         "  sed -n '/^  \"components\": {$/,/^  }/s/^      \"name\": \"\\(.*\\)\",$/\\1/p' \"$1\"\n"
         "}\n" +
         p + "_named_ids() {\n"
         "  [ -r \"$1\" ] || return 0\n"
         "  sed -n '/^  \"components\": {$/,/^  }/{s/^    \"\\([0-9a-f-]\\{36\\}\\)\": {$/\\1/p;s/^      \"name\": \"\\(.*\\)\",$/\\1/p}' \"$1\" |\n"
         "    paste - -\n"
         "}\n";
}

// The state file the command line names: --state, else the environment's, else the default.
std::string default_state(const CompletionModel& m) {
  return m.state_variable.empty() ? "velkin.json" : "${" + m.state_variable + ":-velkin.json}";
}

// A text in fish's single quotes, in which a quote and a backslash are escaped.
std::string fish_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The commands, and the commands of a command of commands named with it: "rule add".
std::vector<Command> every_command(const CompletionModel& m) {
  std::vector<Command> all = m.commands;
  for (const auto& c : m.commands) {
    for (Command nested : c.subcommands) {
      nested.name = c.name + " " + nested.name;
      all.push_back(std::move(nested));
    }
  }
  return all;
}

// The commands of commands, a blank before and after each: " rule maintenance ".
std::string parents(const CompletionModel& m) {
  std::string out = " ";
  for (const auto& c : m.commands) {
    if (!c.subcommands.empty()) out += c.name + " ";
  }
  return out;
}

// Long options that take a value, over the program and all its commands.
std::vector<std::string> options_with_values(const CompletionModel& m) {
  std::vector<std::string> names;
  auto add = [&](const std::vector<Argument>& options) {
    for (const auto& o : options) {
      if (!o.value_name.empty()) names.push_back("--" + o.names.front());
    }
  };
  add(m.global_options);
  for (const auto& c : every_command(m)) add(c.options);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A value name of choices ("check|salvage", in lower case; "WINDOW|REF" is a value name) is its
// own source.
std::string source(const CompletionModel& m, const std::string& value_name) {
  const bool choices = value_name.find('|') != std::string::npos &&
                       std::none_of(value_name.begin(), value_name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (choices) return value_name;
  const auto it = m.source_of_value.find(value_name);
  return it == m.source_of_value.end() ? "" : it->second;
}

// Where a command's positional argument `p` stands, as "beat:0" (quoted: "rule add:0"); a
// repeating one stands in several places (a handful: enough for a command line typed by hand),
// joined by `separator`.
std::string slots(const Command& c, std::size_t p, const std::string& separator) {
  std::string out = "\"" + c.name + ":" + std::to_string(p) + "\"";
  if (!c.positionals[p].repeats) return out;
  for (std::size_t more = p + 1; more < p + 8; ++more) out += separator + "\"" + c.name + ":" + std::to_string(more) + "\"";
  return out;
}

// "check|salvage" as a word list.
std::string choices(std::string src) {
  for (char& c : src) {
    if (c == '|') c = ' ';
  }
  return src;
}

// A shell word list of candidates for a source, in bash: a compgen -W argument or a command.
std::string bash_candidates(const CompletionModel& m, const std::string& src) {
  if (src == "components" || src == "incidents") return "$(" + prefix_of(m) + "_ids " + src + " \"$state\")";
  if (src == "names") return "$(" + prefix_of(m) + "_names \"$state\")";
  if (src == "subcommands") {
    std::vector<std::string> names;
    for (const auto& c : m.commands) names.push_back(c.name);
    return joined(names);
  }
  if (src.find('|') != std::string::npos) return choices(src);
  return joined(m.fixed.at(src));
}

}  // namespace

namespace {

// COMPREPLY for a source: names, which may hold blanks, are words a line each.
std::string bash_reply(const CompletionModel& m, const std::string& src) {
  const std::string lines = src == "names" ? "local IFS=$'\\n'; " : "";
  return lines + "COMPREPLY=($(compgen -W \"" + bash_candidates(m, src) + "\" -- \"$cur\"))";
}

// The function that fills COMPREPLY from COMP_WORDS and COMP_CWORD.
std::string bash_function(const CompletionModel& m, const std::string& name) {
  std::string out = readers(m);
  out += name + "() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local state=" + default_state(m) + " sub= positional=0 i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      --state) state=${COMP_WORDS[i+1]}; i=$((i + 1)) ;;\n"
         "      --state=*) state=${COMP_WORDS[i]#--state=} ;;\n";
  out += "      " + joined(options_with_values(m), "|") + ") i=$((i + 1)) ;;\n";
  out += "      -*) ;;\n"
         "      *) if [ -z \"$sub\" ]; then sub=${COMP_WORDS[i]}\n"
         "         elif [ $positional = 0 ] && [[ \"" + parents(m) + "\" == *\" $sub \"* ]]; then sub=\"$sub ${COMP_WORDS[i]}\"\n"
         "         else positional=$((positional + 1)); fi ;;\n"
         "    esac\n"
         "  done\n"
         "  " + prefix_of(m) + "_state=$state  # for zsh, which shows names beside identifiers\n"
         "  case $prev in\n";
  // The value of an option.
  std::map<std::string, std::string> by_option;
  auto option_sources = [&](const std::vector<Argument>& options) {
    for (const auto& o : options) {
      if (!o.value_name.empty()) by_option["--" + o.names.front()] = source(m, o.value_name);
    }
  };
  option_sources(m.global_options);
  for (const auto& c : every_command(m)) option_sources(c.options);
  for (const auto& [flag, src] : by_option) {
    if (src == "files") {
      out += "    " + flag + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    } else if (src.empty()) {
      out += "    " + flag + ") return ;;\n";
    } else {
      out += "    " + flag + ") " + bash_reply(m, src) + "; return ;;\n";
    }
  }
  std::vector<std::string> globals;
  for (const auto& o : m.global_options) globals.push_back("--" + o.names.front());
  out += "  esac\n"
         "  if [ -z \"$sub\" ]; then\n"
         "    COMPREPLY=($(compgen -W \"" + bash_candidates(m, "subcommands") + " " + joined(globals) +
         " --help --version\" -- \"$cur\")); return\n"
         "  fi\n"
         "  if [[ $cur == -* ]]; then\n"
         "    case $sub in\n";
  for (const auto& c : every_command(m)) {
    std::vector<std::string> flags = globals;
    for (const auto& o : c.options) flags.push_back("--" + o.names.front());
    flags.push_back("--help");
    out += "      \"" + c.name + "\") COMPREPLY=($(compgen -W \"" + joined(flags) + "\" -- \"$cur\")) ;;\n";
  }
  out += "    esac\n"
         "    return\n"
         "  fi\n"
         "  case $sub:$positional in\n";
  for (const auto& c : every_command(m)) {
    for (std::size_t p = 0; p < c.positionals.size(); ++p) {
      const std::string src = source(m, c.positionals[p].value_name);
      if (src.empty()) continue;
      out += "    " + slots(c, p, "|") + ") " +
             (src == "files" ? std::string("COMPREPLY=($(compgen -f -- \"$cur\"))") : bash_reply(m, src)) + " ;;\n";
    }
  }
  out += "  esac\n"
         "}\n";
  return out;
}

}  // namespace

std::string bash_completion(const CompletionModel& m) {
  const std::string p = prefix_of(m);
  return "# bash completion for " + m.program + ", generated from its command line\n" + bash_function(m, p) +
         "complete -F " + p + " " + m.program + "\n";
}

std::string zsh_completion(const CompletionModel& m) {
  // zsh runs the same function as bash, in its own completion system: this file is the body of
  // the completion function that compinit loads for the program.
  // A component's identifier is shown with its name beside it.
  const std::string p = prefix_of(m);
  return "#compdef " + m.program + "\n# zsh completion for " + m.program + ", generated from its command line\n" +
         "autoload -U +X bashcompinit && bashcompinit  # compgen\n" + bash_function(m, "_" + p + "_candidates") +
         "setopt localoptions ksharrays  # arrays counted from 0, as the function counts them\n"
         "local COMP_WORDS=(\"${words[@]}\") COMP_CWORD=$((CURRENT - 1)) COMPREPLY=()\n"
         "_" + p + "_candidates\n"
         "local -A named\n"
         "local id name\n"
         "while IFS=$'\\t' read -r id name; do named[$id]=$name; done < <(" + p + "_named_ids \"$" + p + "_state\")\n"
         "local -a shown\n"
         "for id in \"${COMPREPLY[@]}\"; do shown+=(\"$id${named[$id]:+  -- ${named[$id]}}\"); done\n"
         "compadd -l -d shown -- \"${COMPREPLY[@]}\"\n";
}

std::string fish_completion(const CompletionModel& m) {
  std::string out = "# fish completion for " + m.program + ", generated from its command line\n";
  const std::string f = "_" + prefix_of(m);
  // The subcommand and the index of the positional argument being completed: "beat:0".
  out += "function " + f + "_slot\n"
         "    set -l words (commandline -opc)\n"
         "    set -l sub\n"
         "    set -l positional 0\n"
         "    set -l skip 0\n"
         "    for w in $words[2..-1]\n"
         "        if test $skip = 1\n"
         "            set skip 0\n"
         "            continue\n"
         "        end\n"
         "        switch $w\n"
         "            case " + joined(options_with_values(m)) + "\n"
         "                set skip 1\n"
         "            case '-*'\n"
         "            case '*'\n"
         "                if test -z \"$sub\"\n"
         "                    set sub $w\n"
         "                else if test $positional = 0; and string match -q -- \"* $sub *\" \"" + parents(m) + "\"\n"
         "                    set sub \"$sub $w\"\n"
         "                else\n"
         "                    set positional (math $positional + 1)\n"
         "                end\n"
         "        end\n"
         "    end\n"
         "    echo $sub:$positional\n"
         "end\n"
         "function " + f + "_state\n"
         "    set -l words (commandline -opc)\n"
         "    set -l i (contains -i -- --state $words)\n"
         "    and echo $words[(math $i + 1)]\n"
         "    and return\n" +
         (m.state_variable.empty() ? std::string()
                                   : "    set -q " + m.state_variable + "; and echo $" + m.state_variable + "; and return\n") +
         "    echo velkin.json\n"
         "end\n"
         // Identifiers of a map; a component's with its name as the description.
         "function " + f + "_ids\n"
         "    set -l file (" + f + "_state)\n"
         "    test -r $file; or return\n"
         "    if test $argv[1] = components\n"
         "        sed -n '/^  \"components\": {$/,/^  }/{s/^    \"\\([0-9a-f-]\\{36\\}\\)\": {$/\\1/p;s/^      \"name\": \"\\(.*\\)\",$/\\1/p}' $file | paste - -\n"
         "    else\n"
         "        sed -n \"/^  \\\"$argv[1]\\\": {\\$/,/^  }/s/^    \\\"\\([0-9a-f-]\\{36\\}\\)\\\": {\\$/\\1/p\" $file\n"
         "    end\n"
         "end\n"
         "function " + f + "_names\n"
         "    set -l file (" + f + "_state)\n"
         "    test -r $file; or return\n"
         "    sed -n '/^  \"components\": {$/,/^  }/s/^      \"name\": \"\\(.*\\)\",$/\\1/p' $file\n"
         "end\n"
         "complete -c " + m.program + " -f\n";
  const std::string no_sub = "-n '__fish_use_subcommand'";
  for (const auto& c : m.commands) {
    out += "complete -c " + m.program + " " + no_sub + " -a " + c.name + " -d " + fish_quoted(c.about.substr(0, 60)) + "\n";
  }
  auto fish_candidates = [&](const std::string& src) -> std::string {
    if (src == "components" || src == "incidents") return "(" + f + "_ids " + src + ")";
    if (src == "names") return "(" + f + "_names)";
    if (src == "subcommands" || src.find('|') != std::string::npos) return bash_candidates(m, src);
    return joined(m.fixed.at(src));
  };
  auto option_lines = [&](const std::vector<Argument>& options, const std::string& condition) {
    for (const auto& o : options) {
      out += "complete -c " + m.program + " " + condition + " -l " + o.names.front();
      const std::string src = source(m, o.value_name);
      if (!o.value_name.empty()) {
        out += " -r";
        if (src == "files") {
          out += " -F";
        } else if (!src.empty()) {
          out += " -a '" + fish_candidates(src) + "'";
        }
      }
      if (!o.help.empty()) out += " -d " + fish_quoted(o.help.substr(0, 60));
      out += "\n";
    }
  };
  option_lines(m.global_options, "");
  for (const auto& c : every_command(m)) {
    // By the slot, not by a word seen anywhere: "velkin rule rm" is not the program's "rm".
    option_lines(c.options, "-n 'string match -q -- \"" + c.name + ":*\" (" + f + "_slot)'");
    for (std::size_t p = 0; p < c.positionals.size(); ++p) {
      const std::string src = source(m, c.positionals[p].value_name);
      if (src.empty()) continue;
      out += "complete -c " + m.program + " -n 'contains -- (" + f + "_slot) " + slots(c, p, " ") + "'" +
             (src == "files" ? std::string(" -F") : " -a '" + fish_candidates(src) + "'") + "\n";
    }
  }
  return out;
}

}  // namespace velkin_command_line
