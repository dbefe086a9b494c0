/*
 * Runs engine operations on the state and, for each one that changes it, appends the matching
 * journal record to the caller's buffer, so replaying the records rebuilds the same state. Records
 * enter the buffer in the order the changes were made.
 */
#include "velkin_state_store/journaled.hpp"

#include "velkin_engine/alerts.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_state_store/journal_records.hpp"

namespace velkin_state_store {

using namespace velkin_contracts;

std::expected<ComponentStatus, velkin_engine::BeatRefused> journaled_beat(VigilState& state,
                                                                          const velkin_engine::SourceIndex& sources,
                                                                          const ComponentId& component,
                                                                          std::string_view status,
                                                                          std::optional<std::uint64_t> sequence,
                                                                          const Timestamp& now, std::string& records) {
  auto written = velkin_engine::beat(state, sources, component, status, sequence, now);
  if (written) {
    // The record carries the component's first source and that source's last_sequence after the
    // beat, not the sequence passed in; a refused beat appends nothing.
    const SourceId source = *sources.first(component);
    append_record(records, BeatRecord{component, source, state.sources.at(source).last_sequence, *written, now});
  }
  return written;
}

namespace {

// The records of the last `fired` alerts.
std::size_t recorded(const VigilState& state, std::size_t fired, std::string& records) {
  // Takes the newest `fired` alerts to be the ones evaluation just added to the end of
  // state.alerts; fired must not exceed its size.
  for (std::size_t i = state.alerts.size() - fired; i < state.alerts.size(); ++i) {
    append_record(records, AlertRecord{state.alerts[i]});
  }
  return fired;
}

}  // namespace

std::size_t journaled_evaluation(VigilState& state, velkin_engine::AlertIndex& index, const Timestamp& now,
                                 std::string& records) {
  // Freshness is applied and recorded before alerts are evaluated, so a replay sees the same marks
  // the evaluation saw.
  auto marked = velkin_engine::apply_freshness(state, now);
  if (!marked.empty()) append_record(records, FreshnessRecord{now, std::move(marked)});
  return recorded(state, velkin_engine::evaluate_alerts(state, index, now), records);
}

std::size_t journaled_changes(VigilState& state, velkin_engine::AlertIndex& index,
                              const std::vector<ComponentId>& changed, const Timestamp& now, std::string& records) {
  return recorded(state, velkin_engine::evaluate_changed(state, index, changed, now), records);
}

}  // namespace velkin_state_store
