// The status listing: every component with its stored and its effective status at one instant,
// as text lines and as JSON, the same wherever it is shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brask_contracts/json/value.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_engine/health.hpp"

namespace velkin_reports {

// The stored status as a view reads it (the freshness pass applied, or not) and the effective
// status of every component, in the order of `state.components`.
struct Statuses {
  std::vector<velkin_contracts::ComponentStatus> stored, effective;
};
[[nodiscard]] Statuses statuses_of(const velkin_contracts::VigilState& state, const velkin_engine::EffectiveStatus& view);

// "ID  NAME  EFFECTIVE" per component, joined by line ends; control characters in names are
// shown as escapes.
[[nodiscard]] std::string status_lines(const velkin_contracts::VigilState& state,
                                       const Statuses& statuses);

// [{"component":ID,"effective":LABEL,"name":NAME,"raw":LABEL}, ...]
[[nodiscard]] brask_contracts::json::Value status_json(const velkin_contracts::VigilState& state,
                                                       const Statuses& statuses);

// The same JSON in its compact text, made a slice of components at a time, with the freshness
// pass applied in the view: for a program that owns a large document and serves the listing
// between its other work. The same document each time, with no component, source or window added
// or removed since the first slice.
class StatusJsonText {
 public:
  explicit StatusJsonText(const velkin_contracts::Timestamp& at) : at_(at) {}
  // Adds up to `count` more components (after the last added, in id order); true once every
  // one is in.
  bool add_components(const velkin_contracts::VigilState& state, const velkin_engine::SourceIndex& sources,
                      std::size_t count);
  [[nodiscard]] std::string take() { return std::move(text_) + "]"; }

 private:
  velkin_contracts::Timestamp at_;
  std::string text_ = "[";
  std::optional<velkin_contracts::ComponentId> last_;
  std::optional<velkin_engine::StatusLookup> statuses_;
};

}  // namespace velkin_reports
