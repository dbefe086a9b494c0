#include "velkin_subcommands/handlers.hpp"
#include "velkin_engine/edits.hpp"
#include "velkin_engine/vigil_error.hpp"

namespace velkin_subcommands {

using namespace velkin_contracts;

HandlerResult handle(const Maintenance& args, const Timestamp& now, VigilState& state) {
  if (!state.components.contains(args.component)) {
    return std::unexpected(velkin_engine::VigilError(velkin_engine::UnknownComponent{args.component}).message());
  }
  // minutes x 60 must not overflow, and the window must not end before year 0000: such an end
  // has no RFC 3339 form, and a file holding it could not be loaded again.
  std::int64_t seconds = 0;
  const bool overflows = __builtin_mul_overflow(args.minutes, std::int64_t{60}, &seconds);
  const Timestamp ends_at = now.saturating_add_seconds(seconds);
  if (overflows || !ends_at.has_rfc3339_form()) {
    return std::unexpected("minutes " + std::to_string(args.minutes) +
                           " is out of range: the window would end outside the years 0000 to 9999");
  }
  const std::string id =
      velkin_engine::plan_window(state, {args.component}, now, ends_at, args.title).to_string();
  return Output{JsonValue::Object{{"window", id}},
                "maintenance window " + id + " open for " + std::to_string(args.minutes) + "m"};
}

}  // namespace velkin_subcommands
