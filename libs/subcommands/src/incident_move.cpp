/*
 * Handles incident-move. It parses the target status text, lets the engine check and apply the
 * transition at now, and then echoes the incident id with the new status label.
 */
#include "velkin_subcommands/handlers.hpp"
#include "velkin_engine/incidents.hpp"

namespace velkin_subcommands {

using namespace velkin_contracts;

HandlerResult handle(const IncidentMove& args, const Timestamp& now, VigilState& state) {
  // Parsing is exact, so "Resolved" fails here before the engine is asked about the transition.
  const auto to = from_text<IncidentStatus>(args.to);
  if (!to) return std::unexpected("unknown incident status '" + args.to + "'");
  if (auto moved = velkin_engine::transition_incident(state, args.incident, *to, now); !moved) {
    return std::unexpected(moved.error().message());
  }
  const std::string id = args.incident.to_string();
  const std::string status_label(label(*to));
  return Output{JsonValue::Object{{"incident", id}, {"status", status_label}},
                "incident " + id + " \xE2\x86\x92 " + status_label};
}

}  // namespace velkin_subcommands
