/*
 * Helpers that read a fleet file's YAML nodes into plain values. Each returns a std::expected
 * whose error is a message followed by the node's place, " at line L column C". text reads a
 * scalar; word and duration build on it to turn a scalar into an enum variant or a number of
 * seconds. members checks a mapping's keys against a set of allowed ones before the caller reads
 * their values.
 */
#include "velkin_fleet_file/fleet_spec.hpp"

#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "velkin_command_line/duration.hpp"

namespace velkin_fleet_file {

using namespace velkin_contracts;

namespace {

// A fault at a node's place.
struct Fault {
  std::string message;
};
std::string at(const YAML::Mark& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}
// The place is that of the node passed in, so callers pass the offending key or value to point at
// it rather than at its parent.
std::unexpected<std::string> fail(const YAML::Node& node, const std::string& message) {
  return std::unexpected(message + at(node.Mark()));
}

// The members of a mapping, each key once, every key one of `known`.
std::expected<std::map<std::string, YAML::Node>, std::string> members(const YAML::Node& node, std::string_view what,
                                                                      const std::set<std::string>& known) {
  // A scalar, a sequence or a null node is refused here, at its own mark, before any key is read.
  if (!node.IsMap()) return fail(node, std::string(what) + " is a mapping of keys to values");
  std::map<std::string, YAML::Node> out;
  for (const auto& pair : node) {
    if (!pair.first.IsScalar()) return fail(pair.first, "a key is a word");
    const std::string key = pair.first.Scalar();
    if (!known.contains(key)) {
      std::string listed;
      // known is a std::set, so the allowed keys are listed in sorted order, joined by ", ".
      for (const auto& k : known) listed += (listed.empty() ? "" : ", ") + k;
      return fail(pair.first, "unknown key '" + key + "' in " + std::string(what) + " (one of " + listed + ")");
    }
    if (!out.emplace(key, pair.second).second) return fail(pair.first, "the key '" + key + "' is given twice");
  }
  return out;
}

std::expected<std::string, std::string> text(const YAML::Node& node, std::string_view what) {
  if (!node.IsScalar()) return fail(node, std::string(what) + " is a text");
  return node.Scalar();
}

template <class E>
std::expected<E, std::string> word(const YAML::Node& node, std::string_view what) {
  auto given = text(node, what);
  if (!given) return std::unexpected(given.error());
  const auto value = from_any_spelling<E>(*given);
  // A scalar with no matching variant is reported at the value node, with the message the enum's
  // own helper gives.
  if (!value) return fail(node, unknown_variant_message<E>(*given));
  return *value;
}

std::expected<std::int64_t, std::string> duration(const YAML::Node& node, std::string_view what, std::int64_t least) {
  auto given = text(node, what);
  if (!given) return std::unexpected(given.error());
  const auto seconds = velkin_command_line::parse_duration(*given);
  // The upper bound is 3650 × 86400 = 315,360,000 seconds. Text that cannot be parsed, a value
  // below least and one above this bound all get the same message.
  if (!seconds || *seconds < least || *seconds > 3650LL * 86400) {
    return fail(node, std::string(what) + " is a duration such as 30s, 5m, 1h or 1d, at most 3650d");
  }
  return *seconds;
}

}  // namespace

}  // namespace velkin_fleet_file
