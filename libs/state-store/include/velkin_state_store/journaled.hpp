// The changes a commit makes, each with the journal records that replay it: a beat, the rules
// that its change concerns, and the evaluation (the freshness pass, then the alert rules).
//
//   std::string records;
//   auto written = journaled_beat(state, sources, component, "degraded", std::nullopt, now, records);
//   journaled_changes(state, index, changed, now, records);
//   journaled_evaluation(state, index, now, records);
//   journal.append(records);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/beat.hpp"
#include "velkin_engine/sources.hpp"

namespace velkin_state_store {

// velkin_engine::beat, with the record of an accepted beat appended to `records`.
[[nodiscard]] std::expected<velkin_contracts::ComponentStatus, velkin_engine::BeatRefused> journaled_beat(
    velkin_contracts::VigilState& state, const velkin_engine::SourceIndex& sources,
    const velkin_contracts::ComponentId& component, std::string_view status, std::optional<std::uint64_t> sequence,
    const velkin_contracts::Timestamp& now, std::string& records);

// What `velkinctl alert-eval` does (the freshness pass, then the rules), with its records;
// the alerts fired are the last `returned` of state.alerts. The firings are looked up in `index`.
std::size_t journaled_evaluation(velkin_contracts::VigilState& state, velkin_engine::AlertIndex& index,
                                 const velkin_contracts::Timestamp& now, std::string& records);

// velkin_engine::evaluate_changed, with the records of the alerts fired.
std::size_t journaled_changes(velkin_contracts::VigilState& state, velkin_engine::AlertIndex& index,
                              const std::vector<velkin_contracts::ComponentId>& changed,
                              const velkin_contracts::Timestamp& now, std::string& records);

}  // namespace velkin_state_store
