/*
 * Handles incident-open. After the freshness pass, the engine opens an incident only if the
 * component's status warrants one; engine errors pass through as messages.
 */
#include "velkin_subcommands/handlers.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_engine/incidents.hpp"

namespace velkin_subcommands {

HandlerResult handle(const IncidentOpen& args, const Timestamp& now, VigilState& state) {
  velkin_engine::apply_freshness(state, now);
  auto opened = velkin_engine::open_incident_if_needed(state, args.component, now);
  if (!opened) return std::unexpected(opened.error().message());
  // Empty means not alertable or already open. The JSON still carries the incident key, set to
  // null.
  if (!*opened) {
    return Output{JsonValue::Object{{"incident", nullptr}},
                  "no incident needed (status not alertable, or one already open)"};
  }
  const std::string id = (*opened)->to_string();
  return Output{JsonValue::Object{{"incident", id}}, "incident " + id + " opened"};
}

}  // namespace velkin_subcommands
