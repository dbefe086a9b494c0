/*
 * Suggests a command for a mistyped word. unknown_command collects every subcommand name and
 * alias, then walks argv past options and their values to the first positional word. When that
 * word is not a command, it builds a message, adding the nearest candidate if nearest finds one
 * close enough. nearest ranks candidates by optimal string alignment distance and accepts the best
 * one only within a limit that grows with the word's length.
 */
#include "velkin_command_line/suggest.hpp"

#include <algorithm>

namespace velkin_command_line {

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions and transpositions.
std::size_t distance(std::string_view a, std::string_view b) {
  // A full (|a|+1) by (|b|+1) table; row i, column j holds the distance between the first i
  // letters of a and the first j of b.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // An adjacent swap costs one edit: "stauts" to "status" is distance 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const auto& candidate : candidates) {
    const std::size_t d = distance(word, candidate);
    // Strict less-than keeps the earliest candidate on ties.
    if (!best || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  // A slip of a letter or two, not another word.
  const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(2, word.size() / 3));
  if (!best || best_distance > allowed) return std::nullopt;
  return best;
}

std::optional<std::string> unknown_command(const CLI::App& app, int argc, const char* const* argv) {
  std::vector<std::string> commands;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(sub->get_name());
    for (const auto& alias : sub->get_aliases()) commands.push_back(alias);
  }
  if (commands.empty()) return std::nullopt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Words after "--" are positional arguments, never commands.
    if (arg == "--") return std::nullopt;
    if (arg.starts_with("-")) {
      // An option's value follows it unless it is given with "=".
      if (arg.find('=') != std::string_view::npos) continue;
      // Only the top-level app's options are consulted. An unknown option or a flag (at most 0
      // items) skips nothing more.
      const CLI::Option* option = app.get_option_no_throw(std::string(arg));
      if (option != nullptr && option->get_items_expected_max() > 0) ++i;
      continue;
    }
    // Only the first positional word is judged: a known command or alias there means the error
    // lies elsewhere.
    if (std::find(commands.begin(), commands.end(), arg) != commands.end()) return std::nullopt;
    std::string message = "unknown command '" + std::string(arg) + "'";
    if (const auto guess = nearest(arg, commands)) message += " \xE2\x80\x94 did you mean '" + *guess + "'?";
    return message;
  }
  return std::nullopt;
}

}  // namespace velkin_command_line
