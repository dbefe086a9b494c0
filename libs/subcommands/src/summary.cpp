/*
 * Handles summary by counting what the document holds: components, rules, alerts, windows, and
 * incidents whose status is still open. It takes no clock reading and calls nothing that changes
 * the document. The end-to-end test checks that the file is neither rewritten nor, on a fresh
 * directory, created.
 */
#include <algorithm>

#include "velkin_subcommands/handlers.hpp"
#include "velkin_engine/incidents.hpp"

namespace velkin_subcommands {

using namespace velkin_contracts;

HandlerResult handle(const Summary&, const Timestamp&, VigilState& state) {
  // Walks the incidents map and counts only the entries that is_open accepts; the other maps are
  // counted by size alone.
  const auto open_incidents = static_cast<std::uint64_t>(
      std::count_if(state.incidents.begin(), state.incidents.end(),
                    [](const auto& entry) { return velkin_engine::is_open(entry.second.status); }));
  const std::uint64_t components = state.components.size();
  const std::uint64_t rules = state.rules.size();
  const std::uint64_t alerts = state.alerts.size();
  const std::uint64_t windows = state.windows.size();
  // The same separator string sits between every pair of counts in the text line.
  const std::string dot = " \xC2\xB7 ";
  return Output{JsonValue::Object{{"alerts", alerts},
                                  {"components", components},
                                  {"open_incidents", open_incidents},
                                  {"rules", rules},
                                  {"windows", windows}},
                "components " + std::to_string(components) + dot + "open incidents " +
                    std::to_string(open_incidents) + dot + "rules " + std::to_string(rules) + dot +
                    "alerts " + std::to_string(alerts) + dot + "windows " + std::to_string(windows)};
}

}  // namespace velkin_subcommands
