// How people name what the state holds on velkin's command line: a component by a full
// identifier in any accepted form, a prefix of at least four hex digits of one, or its exact
// name; a rule, a window or an incident by its identifier or such a prefix.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "velkin_contracts/state.hpp"

namespace velkin {

// The one component a reference names; otherwise the message, naming each match when there
// are several ("no component matches 'x'", "'twin' matches 2 components:" and a line each).
[[nodiscard]] std::expected<velkin_contracts::ComponentId, std::string> resolve_component(
    const velkin_contracts::VigilState& state, const std::string& reference);
// Refuses a name another component has: names are how people refer to components here.
// Failure: "a component is named 'NAME' already: ID".
[[nodiscard]] std::expected<void, std::string> name_is_free(const velkin_contracts::VigilState& state,
                                                            const std::string& name,
                                                            const std::optional<velkin_contracts::ComponentId>& but = {});
// The position in state.rules of the one rule a reference names.
[[nodiscard]] std::expected<std::size_t, std::string> resolve_rule(
    const velkin_contracts::VigilState& state, const std::string& reference);
// The one incident a reference names: its identifier, or 4+ hex digits of it.
[[nodiscard]] std::expected<velkin_contracts::IncidentId, std::string> resolve_incident(
    const velkin_contracts::VigilState& state, const std::string& reference);
// The position in state.windows of the one window a reference names; std::nullopt when it names
// none (it may name a component instead).
[[nodiscard]] std::expected<std::optional<std::size_t>, std::string> find_window(
    const velkin_contracts::VigilState& state, const std::string& reference);

}  // namespace velkin
