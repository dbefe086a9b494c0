/*
 * Handles status. It runs the freshness pass, then computes each component's effective status once
 * and uses it for the text lines and, only when printed, for the JSON rows.
 */
#include "velkin_subcommands/handlers.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_reports/status.hpp"

namespace velkin_subcommands {

HandlerResult handle(const Status&, const Timestamp& now, VigilState& state) {
  velkin_engine::apply_freshness(state, now);
  auto statuses = velkin_reports::statuses_of(state, velkin_engine::EffectiveStatus(state, now));
  std::string text = velkin_reports::status_lines(state, statuses);
  // Built only when printed: the document outlives the printing.
  auto rows = [&state, statuses = std::move(statuses)] { return velkin_reports::status_json(state, statuses); };
  return Output{std::move(rows), std::move(text)};
}

}  // namespace velkin_subcommands
