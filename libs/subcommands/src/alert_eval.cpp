/*
 * Handles alert-evaluation. It evaluates every rule against statuses brought up to date for this
 * run's clock reading, then reports how many alerts fired now and how many are stored.
 */
#include "velkin_subcommands/handlers.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/health.hpp"

namespace velkin_subcommands {

HandlerResult handle(const AlertEval&, const Timestamp& now, VigilState& state) {
  // Runs first so that the rules judge the statuses the freshness pass gives for this instant.
  velkin_engine::apply_freshness(state, now);
  const std::size_t fired = velkin_engine::evaluate_alerts(state, now);
  const std::size_t total = state.alerts.size();
  return Output{JsonValue::Object{{"fired", std::uint64_t{fired}}, {"total", std::uint64_t{total}}},
                std::to_string(fired) + " alert(s) fired (" + std::to_string(total) + " total)"};
}

}  // namespace velkin_subcommands
