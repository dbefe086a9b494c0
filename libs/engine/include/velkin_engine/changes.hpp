// What a commit changes in the document, a change at a time in the order made: what a journal
// keeps, a store writes and a replay applies, so that applying a commit's changes to the document
// it was made on gives the document it left.
//
//   Changes changes;
//   auto written = beat(state, sources, component, "degraded", std::nullopt, now, changes);
//   evaluate_changed(state, index, {component}, now, changes);
//   evaluation(state, index, now, changes);   // the scheduled one: freshness, then every rule
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/beat.hpp"
#include "velkin_engine/sources.hpp"

namespace velkin_engine {

// An accepted beat: the source it went to, with the sequence it took.
struct BeatChange {
  velkin_contracts::ComponentId component;
  velkin_contracts::SourceId source;
  std::uint64_t sequence = 0;
  velkin_contracts::ComponentStatus status = velkin_contracts::ComponentStatus::Operational;
  velkin_contracts::Timestamp at;
  bool operator==(const BeatChange&) const = default;
};

// An alert fired. Applied to a document that holds its id already, it changes nothing.
struct AlertChange {
  velkin_contracts::AlertEvent alert;
  bool operator==(const AlertChange&) const = default;
};

// The freshness pass: the components it made unknown at an instant.
struct FreshnessChange {
  velkin_contracts::Timestamp at;
  std::vector<velkin_contracts::ComponentId> components;
  bool operator==(const FreshnessChange&) const = default;
};

using Change = std::variant<BeatChange, AlertChange, FreshnessChange>;
using Changes = std::vector<Change>;

// Applies a change to the document it was made on, or one that holds it already (an alert).
// Failure: why it does not fit the document, as the engine words it.
[[nodiscard]] std::expected<void, std::string> apply(velkin_contracts::VigilState& state, const Change& change);

// Why `changes`, applied in turn, would not fit `state` (the refusal of the first that would
// not, as apply words it), or std::nullopt: they apply whole, so that a commit's changes are
// applied whole or not at all.
[[nodiscard]] std::optional<std::string> unfitting(const velkin_contracts::VigilState& state, const Changes& changes);

// velkin_engine::beat, with the change of an accepted beat appended to `changes`.
[[nodiscard]] std::expected<velkin_contracts::ComponentStatus, BeatRefused> beat(
    velkin_contracts::VigilState& state, const SourceIndex& sources, const velkin_contracts::ComponentId& component,
    std::string_view status, std::optional<std::uint64_t> sequence, const velkin_contracts::Timestamp& now,
    Changes& changes);

// What `velkinctl alert-eval` does (the freshness pass, then the alert rules), with its changes;
// the alerts fired are the last `returned` of state.alerts.
std::size_t evaluation(velkin_contracts::VigilState& state, AlertIndex& index, const velkin_contracts::Timestamp& now,
                       Changes& changes);

// evaluate_changed, with the changes of the alerts fired.
std::size_t evaluate_changed(velkin_contracts::VigilState& state, AlertIndex& index,
                             const std::vector<velkin_contracts::ComponentId>& changed,
                             const velkin_contracts::Timestamp& now, Changes& changes);

}  // namespace velkin_engine
