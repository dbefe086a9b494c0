/*
 * Handles beat. The engine records the heartbeat. On acceptance, the reply echoes the component
 * and the status text as given; a rejection passes the engine's message through unchanged.
 */
#include "velkin_subcommands/handlers.hpp"
#include "velkin_engine/beat.hpp"
#include "velkin_reports/beat.hpp"

namespace velkin_subcommands {

HandlerResult handle(const Beat& args, const Timestamp& now, VigilState& state) {
  if (auto accepted = velkin_engine::beat(state, args.component, args.status, args.sequence, now); !accepted) {
    return std::unexpected(std::move(accepted).error().message);
  }
  return Output{velkin_reports::beat_accepted_json(args.component, args.status),
                velkin_reports::beat_accepted_line(args.component, args.status)};
}

}  // namespace velkin_subcommands
