// The nine subcommands' handlers. Each works on the loaded document with the run's one clock
// reading and returns what to print, or a failure message; the run saves before printing.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "brask_contracts/json/value.hpp"
#include "velkin_subcommands/commands.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin_subcommands {

using velkin_contracts::Timestamp;
using velkin_contracts::VigilState;
using JsonValue = brask_contracts::json::Value;

// One result: the compact JSON printed with --json, or the text printed without it. A large
// JSON value may come as a function that builds it, so that a run without --json does not pay
// for it; such a function may refer to the document, which outlives the printing.
struct Output {
  std::variant<JsonValue, std::function<JsonValue()>> json;
  std::string text;
};

using HandlerResult = std::expected<Output, std::string>;

// component-add's registration: the component (with `id`, a new one when not given) and its
// heartbeat source.
struct Registered {
  velkin_contracts::ComponentId component;
  velkin_contracts::SourceId source;
};
[[nodiscard]] std::expected<Registered, std::string> register_component(
    const ComponentAdd& args, const Timestamp& now, VigilState& state,
    const std::optional<velkin_contracts::ComponentId>& id = std::nullopt);

// One handler per subcommand, chosen by the type of its arguments.
[[nodiscard]] HandlerResult handle(const ComponentAdd& args, const Timestamp& now, VigilState& state);
[[nodiscard]] HandlerResult handle(const Beat& args, const Timestamp& now, VigilState& state);
[[nodiscard]] HandlerResult handle(const Status& args, const Timestamp& now, VigilState& state);
[[nodiscard]] HandlerResult handle(const IncidentOpen& args, const Timestamp& now, VigilState& state);
[[nodiscard]] HandlerResult handle(const IncidentMove& args, const Timestamp& now, VigilState& state);
[[nodiscard]] HandlerResult handle(const Maintenance& args, const Timestamp& now, VigilState& state);
[[nodiscard]] HandlerResult handle(const AlertAdd& args, const Timestamp& now, VigilState& state);
[[nodiscard]] HandlerResult handle(const AlertEval& args, const Timestamp& now, VigilState& state);
[[nodiscard]] HandlerResult handle(const Summary& args, const Timestamp& now, VigilState& state);

}  // namespace velkin_subcommands
