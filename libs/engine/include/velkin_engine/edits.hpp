// Edits of what the state holds beyond the additions: removing a component, its dependencies,
// the pace of its sources, planning and ending maintenance, resetting a sequence. Each changes
// the document in place; history (fired alerts, incidents that are over, windows that have
// begun) is never rewritten.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velkin_contracts/state.hpp"

namespace velkin_engine {

// The components whose dependencies list `id`, in id order.
[[nodiscard]] std::vector<velkin_contracts::ComponentId> dependents_of(
    const velkin_contracts::VigilState& state, const velkin_contracts::ComponentId& id);

// What removing a component took with it.
struct Removal {
  std::size_t sources = 0;  // each with its metadata allowlist
  std::size_t rules = 0;
  std::size_t windows =
      0;  // windows still to come that listed it (dropped when it was their only one)
  std::vector<velkin_contracts::IncidentId> cancelled;    // its open incidents
  std::vector<velkin_contracts::ComponentId> dependents;  // whose dependencies lost it
};
// Removes the component, its sources, its rules, and its id from windows still to come and from
// every other component's dependencies; its open incidents are cancelled as of `now` (a timeline
// entry). Fired alerts, incidents that are over, and windows that have begun keep it as history.
Removal remove_component(velkin_contracts::VigilState& state,
                         const velkin_contracts::ComponentId& id,
                         const velkin_contracts::Timestamp& now);

// A way from `from` through dependencies back to `to`, both included, when there is one: adding
// the dependency `to` -> `from` then closes a cycle.
[[nodiscard]] std::vector<velkin_contracts::ComponentId> dependency_path(
    const velkin_contracts::VigilState& state, const velkin_contracts::ComponentId& from,
    const velkin_contracts::ComponentId& to);

// The longest interval or grace a source may have: with both at most this, a beat's instant plus
// their sum stays far inside the years the file can hold.
inline constexpr std::int64_t kLongestPaceSeconds = 3650LL * 86400;

// A window over `components` from `starts_at` through `ends_at` (both inclusive); its id.
velkin_contracts::WindowId plan_window(velkin_contracts::VigilState& state,
                                       std::set<velkin_contracts::ComponentId> components,
                                       const velkin_contracts::Timestamp& starts_at,
                                       const velkin_contracts::Timestamp& ends_at,
                                       std::string title);

enum class WindowEnd {
  Ended,      // it was active: its end is now one second before `now`, kept as history
  Cancelled,  // it had not begun: removed, as nothing of it happened
  Over,       // it was over already: left as it is
};
// Ends the window at `position` in state.windows.
WindowEnd end_window(velkin_contracts::VigilState& state, std::size_t position,
                     const velkin_contracts::Timestamp& now);

// Without `to`, the source forgets its sequence and its last beat (`last_sequence` 0,
// `last_seen_at` none), so that its next beat is taken whatever its sequence, 0 included; it
// counts as never heard until then. With `to`, `last_sequence` becomes `to` and `last_seen_at`
// stays: the next beat must carry a larger sequence (one without takes `to` + 1).
void reset_sequence(velkin_contracts::HeartbeatSource& source, std::optional<std::uint64_t> to);

}  // namespace velkin_engine
