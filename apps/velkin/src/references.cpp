/*
 * Turns what a user typed into a component, rule, incident or maintenance window of a state. A
 * reference may be a full identifier, a prefix with at least four hex digits, or, for components
 * only, an exact name. Each resolver collects every match and succeeds only with exactly one; with
 * several, the error lists their identifiers so a longer prefix can be given. find_window alone
 * reports no match as an empty result instead of an error.
 */
#include "references.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "brask_contracts/visible_text.hpp"

namespace velkin {

using namespace velkin_contracts;

namespace {

// The reference in lower case when it can be a prefix of an identifier: four hex digits or
// more, and dashes.
std::optional<std::string> as_prefix(const std::string& reference) {
  // Lowercased first, so the prefix compared is in lower case whatever case the user typed.
  std::string prefix;
  for (const char c : reference)
    prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // Four hex digits are counted, not four characters: "ab-12" passes with four, while "a-b-c" has
  // three and fails; any character other than a hex digit or dash fails too.
  if (std::count_if(prefix.begin(), prefix.end(), hex) < 4) return std::nullopt;
  if (!std::all_of(prefix.begin(), prefix.end(), [&](char c) { return hex(c) || c == '-'; }))
    return std::nullopt;
  return prefix;
}

// Whether `id` is what the reference names in full, or begins with its prefix.
template <class Id>
bool names(const Id& id, const std::string& reference, const std::optional<std::string>& prefix) {
  // A reference that parses as a full identifier is compared only in full and never falls back to
  // prefix matching.
  if (const auto full = Id::from_str(reference)) return *full == id;
  return prefix && id.to_string().starts_with(*prefix);
}

// The position of the one record the reference names, if any.
template <class Record>
std::expected<std::optional<std::size_t>, std::string> one_of(const std::vector<Record>& records,
                                                              auto id_of,
                                                              const std::string& reference,
                                                              const char* what) {
  const auto prefix = as_prefix(reference);
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (names(id_of(records[i]), reference, prefix)) found.push_back(i);
  }
  // No match is a success with an empty position, so each caller decides whether absence is an
  // error.
  if (found.size() <= 1) return found.empty() ? std::nullopt : std::optional(found.front());
  std::string message = "'" + brask_contracts::visible(reference) + "' matches " +
                        std::to_string(found.size()) + " " + what + "s:";
  for (const std::size_t i : found) message += "\n  " + id_of(records[i]).to_string();
  return std::unexpected(message);
}

}  // namespace

std::expected<ComponentId, std::string> resolve_component(const VigilState& state,
                                                          const std::string& reference) {
  // A full identifier present in the state wins at once; one absent from it falls through to
  // prefix and name matching.
  if (const auto id = ComponentId::from_str(reference); id && state.components.contains(*id))
    return *id;
  const auto prefix = as_prefix(reference);
  std::vector<const VigilComponent*> found;
  for (const auto& [id, component] : state.components) {
    // Each component is added at most once even when both prefix and name match; a name such as
    // "beef" can match alongside components whose identifiers begin with "beef", giving an
    // ambiguity.
    if ((prefix && id.to_string().starts_with(*prefix)) || component.name == reference)
      found.push_back(&component);
  }
  if (found.size() == 1) return found.front()->component_id;
  const std::string shown = brask_contracts::visible(reference);
  if (found.empty()) return std::unexpected("no component matches '" + shown + "'");
  std::string message = "'" + shown + "' matches " + std::to_string(found.size()) + " components:";
  for (const VigilComponent* c : found) {
    message += "\n  " + c->component_id.to_string() + "  " + brask_contracts::visible(c->name);
  }
  return std::unexpected(message);
}

std::expected<void, std::string> name_is_free(const VigilState& state, const std::string& name,
                                              const std::optional<ComponentId>& but) {
  for (const auto& [id, component] : state.components) {
    // Comparing with an empty `but` is always unequal, so every component counts; with a value,
    // that component's own name is allowed.
    if (component.name == name && id != but) {
      return std::unexpected("a component is named '" + brask_contracts::visible(name) + "' already: " + id.to_string());
    }
  }
  return {};
}

std::expected<std::size_t, std::string> resolve_rule(const VigilState& state,
                                                     const std::string& reference) {
  auto found = one_of(
      state.rules, [](const AlertRule& r) { return r.rule_id; }, reference, "rule");
  if (!found) return std::unexpected(std::move(found).error());
  // For rules, no match becomes an error naming the reference.
  if (!*found)
    return std::unexpected("no rule matches '" + brask_contracts::visible(reference) + "'");
  return **found;
}

std::expected<IncidentId, std::string> resolve_incident(const VigilState& state, const std::string& reference) {
  const auto prefix = as_prefix(reference);
  std::vector<IncidentId> found;
  // Incidents match by identifier or prefix only, never by name.
  for (const auto& [id, incident] : state.incidents) {
    if (names(id, reference, prefix)) found.push_back(id);
  }
  if (found.size() == 1) return found.front();
  const std::string shown = brask_contracts::visible(reference);
  if (found.empty()) return std::unexpected("no incident matches '" + shown + "'");
  std::string message = "'" + shown + "' matches " + std::to_string(found.size()) + " incidents:";
  for (const IncidentId& id : found) message += "\n  " + id.to_string();
  return std::unexpected(message);
}

std::expected<std::optional<std::size_t>, std::string> find_window(const VigilState& state,
                                                                   const std::string& reference) {
  // No match comes back as an empty position rather than an error.
  return one_of(
      state.windows, [](const MaintenanceWindow& w) { return w.window_id; }, reference, "window");
}

}  // namespace velkin
