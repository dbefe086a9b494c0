/*
 * Indexes heartbeat sources by component. Entries are sorted by component, so each component's
 * sources form one contiguous run found by equal_range, and within a run they keep source id
 * order. Entries point into state.sources, so the index must not outlive that map or the removal
 * of its sources.
 */
#include "velkin_engine/sources.hpp"

#include <algorithm>
#include <type_traits>

namespace velkin_engine {

using namespace velkin_contracts;

SourceIndex::SourceIndex(const VigilState& state) {
  entries_.reserve(state.sources.size());
  for (const auto& [id, source] : state.sources) entries_.push_back({source.component_id, id, &source});
  // Stable: the sources of one component stay in identifier order.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.component < b.component; });
}

std::span<const SourceIndex::Entry> SourceIndex::of(const ComponentId& component) const {
  const auto [begin, end] = std::equal_range(
      entries_.begin(), entries_.end(), component,
      [](const auto& a, const auto& b) {
        // equal_range calls the comparator both ways round, entry against id and id against entry,
        // so each order needs its own branch.
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Entry>) {
          return a.component < b;
        } else {
          return a < b.component;
        }
      });
  return {begin, end};
}

std::optional<SourceId> SourceIndex::first(const ComponentId& component) const {
  const auto sources = of(component);
  if (sources.empty()) return std::nullopt;
  // The lowest source id, since runs keep id order.
  return sources.front().source;
}

std::optional<Timestamp> SourceIndex::last_beat(const ComponentId& component) const {
  std::optional<Timestamp> latest;
  for (const Entry& e : of(component)) {
    // Sources that never beat are skipped; the result is nullopt when none has.
    if (e.record->last_seen_at && (!latest || *latest < *e.record->last_seen_at)) latest = e.record->last_seen_at;
  }
  return latest;
}

std::optional<SourceId> first_source(const VigilState& state, const ComponentId& component) {
  for (const auto& [id, source] : state.sources) {
    if (source.component_id == component) return id;  // the map walks in identifier order
  }
  return std::nullopt;
}

}  // namespace velkin_engine
