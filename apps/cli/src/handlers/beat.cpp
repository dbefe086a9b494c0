/*
 * Records one heartbeat given on the command line. It takes the component's first source, parses
 * the status text and passes the event to velkin_engine::heartbeat, whose error message becomes
 * the result's error.
 */
#include "handlers.hpp"
#include "velkin_engine/heartbeat.hpp"

namespace velkinctl {

using namespace velkin_contracts;

HandlerResult handle(const Beat& args, const Timestamp& now, VigilState& state) {
  // The first source registered for the component, in identifier order.
  const HeartbeatSource* source = nullptr;
  for (const auto& [id, s] : state.sources) {
    if (s.component_id == args.component) {
      source = &s;
      break;
    }
  }
  // A component with no registered source cannot beat, and nothing is changed.
  if (!source) return std::unexpected("no heartbeat source for that component");
  const auto status = from_text<ComponentStatus>(args.status);
  // The status is checked here, at run time, rather than by the grammar, which stores it as plain
  // text.
  if (!status) return std::unexpected("unknown status '" + args.status + "'");
  // The event's time is the single clock reading of the run, so every subcommand in one run sees
  // the same instant.
  const HeartbeatEvent event{args.component, source->source_id, args.sequence, *status, {}, now};
  if (auto accepted = velkin_engine::heartbeat(state, event); !accepted) {
    return std::unexpected(accepted.error().message());
  }
  const std::string id = args.component.to_string();
  return Output{JsonValue::Object{{"component", id}, {"status", args.status}},
                "beat accepted \xE2\x80\x94 " + id + " is " + args.status};
}

}  // namespace velkinctl
