#include "handlers.hpp"

namespace velkinctl {

using namespace velkin_contracts;

HandlerResult maintenance(const Maintenance& args, const Timestamp& now, VigilState& state) {
  if (!state.components.contains(args.component)) {
    return std::unexpected("unknown component " + args.component.to_string());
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
  MaintenanceWindow window{WindowId::new_id(), TenantId::new_id(), args.title, {args.component},
                           now, ends_at};
  const std::string id = window.window_id.to_string();
  state.windows.push_back(std::move(window));
  return Output{JsonValue::Object{{"window", id}},
                "maintenance window " + id + " open for " + std::to_string(args.minutes) + "m"};
}

}  // namespace velkinctl
