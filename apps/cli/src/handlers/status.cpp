#include "handlers.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_reports/status.hpp"

namespace velkinctl {

// Prints each component's effective status at the run's single `now`.
HandlerResult handle(const Status&, const Timestamp& now, VigilState& state) {
  // Freshness is applied to the state first, so the effective statuses computed next reflect any
  // change it makes.
  velkin_engine::apply_freshness(state, now);
  auto effective = velkin_reports::effective_statuses(state, now);
  std::string text = velkin_reports::status_lines(state, effective);
  // Built only when printed: the document outlives the printing.
  auto rows = [&state, effective = std::move(effective)] { return velkin_reports::status_json(state, effective); };
  return Output{std::move(rows), std::move(text)};
}

}  // namespace velkinctl
