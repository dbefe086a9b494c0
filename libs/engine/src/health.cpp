/*
 * Works out each component's status as a status view reads it. A source is overdue when its last
 * beat is older than interval plus grace, and an overdue component reads Unknown unless it is
 * Disabled. An active maintenance window overrides everything, and an Operational component with a
 * failing direct dependency reads Degraded. EffectiveStatus works out in advance, in component id
 * order, whether each component is overdue and failing, so later queries are binary searches;
 * StatusLookup instead asks a SourceIndex on each query. apply_freshness and mark_unknown write
 * the overdue result back into the document, and all the merge walks rely on the component map
 * iterating in ascending id order and on sorted id lists.
 */
#include "velkin_engine/health.hpp"

#include "brask_contracts/fetch_ahead.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace velkin_engine {

using namespace velkin_contracts;

namespace {

// interval + grace, saturated: a huge allowance behaves as the largest one would.
std::int64_t allowance(const HeartbeatSource& s) {
  std::int64_t sum;
  // Overflow needs both operands to share a sign, so the interval's sign picks the bound. For
  // example, interval INT64_MAX and grace 30 yields INT64_MAX instead of wrapping to a negative
  // allowance, which would make the source overdue at once.
  if (__builtin_add_overflow(s.expected_interval_seconds, s.grace_period_seconds, &sum)) {
    return s.expected_interval_seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                                           : std::numeric_limits<std::int64_t>::max();
  }
  return sum;
}


// Degraded, Operational, Maintenance and Disabled do not count as failing; Unknown does, so an
// overdue dependency, read as Unknown, degrades its dependents.
bool is_failing(ComponentStatus s) {
  return s == ComponentStatus::PartialOutage || s == ComponentStatus::MajorOutage || s == ComponentStatus::Unknown;
}


// Disabled is kept even when overdue; every other stored status becomes Unknown once its component
// is overdue.
ComponentStatus as_fresh(ComponentStatus stored, bool overdue) {
  return overdue && stored != ComponentStatus::Disabled ? ComponentStatus::Unknown : stored;
}

// The components in a maintenance window active at `at`, sorted, without repeats.
std::vector<ComponentId> in_maintenance_at(const VigilState& state, const Timestamp& at) {
  std::vector<ComponentId> in_maintenance;
  for (const auto& window : state.windows) {
    if (!window.active_at(at)) continue;
    in_maintenance.insert(in_maintenance.end(), window.affected_components.begin(), window.affected_components.end());
  }
  // Sorting and dropping repeats lets callers test membership with binary_search; a component
  // named by two overlapping windows appears once.
  std::sort(in_maintenance.begin(), in_maintenance.end());
  in_maintenance.erase(std::unique(in_maintenance.begin(), in_maintenance.end()), in_maintenance.end());
  return in_maintenance;
}

// The effective status from the stored one as the view reads it: maintenance first, then the
// stored status raised by a failing dependency (`fails`).
template <class Fails>
ComponentStatus effective_of(const std::vector<ComponentId>& in_maintenance, const ComponentId& id,
                             const VigilComponent& component, ComponentStatus stored, const Fails& fails) {
  // Maintenance wins over every stored status, Disabled and outages included.
  if (std::binary_search(in_maintenance.begin(), in_maintenance.end(), id)) return ComponentStatus::Maintenance;
  // Outages, Unknown, Disabled and Maintenance pass through unchanged; only Operational can be
  // raised, and a Degraded one stays Degraded either way.
  if (stored != ComponentStatus::Operational && stored != ComponentStatus::Degraded) return stored;
  // Only direct dependencies are asked, and `fails` reads each one's stored status, not its
  // effective one, so degradation does not chain. With db down and api depending on db, api reads
  // Degraded, but web depending on api does not.
  const bool raised = std::any_of(component.dependencies.begin(), component.dependencies.end(), fails);
  return raised ? ComponentStatus::Degraded : stored;
}

}  // namespace

bool is_overdue(const HeartbeatSource& s, const Timestamp& now) {
  // A source that has never beaten is overdue at once.
  if (!s.last_seen_at) return true;
  // The comparison is strict: with interval 60 and grace 30, 90 seconds is still on time and 91 is
  // overdue.
  return brask_contracts::time::seconds_between(now, *s.last_seen_at) > allowance(s);
}

// A component with several sources is listed once if any of them is overdue, and components with
// no source never appear; the list is sorted for the merge walks that consume it.
std::vector<ComponentId> overdue_components(const VigilState& state, const Timestamp& now) {
  std::vector<ComponentId> overdue;
  brask_contracts::for_each_fetched_ahead(state.sources, [&](const auto& entry) {
    if (is_overdue(entry.second, now)) overdue.push_back(entry.second.component_id);
  });
  std::sort(overdue.begin(), overdue.end());
  overdue.erase(std::unique(overdue.begin(), overdue.end()), overdue.end());
  return overdue;
}

// Without an overdue list, fresh_ is false and every component is read by its stored status, so
// this form, used by effective_status, ignores freshness.
EffectiveStatus::EffectiveStatus(const VigilState& state, const Timestamp& at)
    : EffectiveStatus(state, at, std::vector<ComponentId>()) {}

EffectiveStatus::EffectiveStatus(const VigilState& state, const Timestamp& at, const std::vector<ComponentId>& overdue)
    : state_(state), fresh_(!overdue.empty()), in_maintenance_(in_maintenance_at(state, at)) {
  components_.reserve(state.components.size());
  // Both in id order: the overdue ones are met in one walk beside the components.
  auto next_overdue = overdue.cbegin();
  brask_contracts::for_each_fetched_ahead(state.components, [&](const auto& entry) {
    while (next_overdue != overdue.cend() && *next_overdue < entry.first) ++next_overdue;
    // A component is late only when the overdue cursor lands exactly on its id; overdue ids with
    // no component are stepped past.
    const bool late = next_overdue != overdue.cend() && *next_overdue == entry.first;
    // components_ is filled in the map's id order, which is what lets known() binary-search it.
    // Failing is judged on the fresh status, so a late Operational component counts as failing.
    components_.push_back({entry.first, is_failing(as_fresh(entry.second.status, late)), late});
  });
}

const EffectiveStatus::Known* EffectiveStatus::known(const ComponentId& id) const {
  const auto it = std::lower_bound(components_.begin(), components_.end(), id,
                                   [](const Known& known, const ComponentId& wanted) { return known.id < wanted; });
  // Null when the id is not a component of the document.
  return it == components_.end() || it->id != id ? nullptr : &*it;
}

bool EffectiveStatus::fails(const ComponentId& id) const {
  const Known* k = known(id);
  // An id with no component counts as failing, so a dependency on an id absent from the document
  // degrades its dependents.
  return k == nullptr || k->failing;
}

ComponentStatus EffectiveStatus::of(const ComponentId& id) const {
  const auto it = state_.components.find(id);
  // An unknown component reads Unknown instead of failing the call.
  return it == state_.components.end() ? ComponentStatus::Unknown : of(id, it->second);
}

ComponentStatus EffectiveStatus::of(const ComponentId& id, const VigilComponent& component) const {
  return effective(id, component, stored(id, component));
}

// position indexes components_, which follows state.components, so component must be the one at
// that position; this skips the search that of() does.
ComponentStatus EffectiveStatus::of_at(std::size_t position, const VigilComponent& component) const {
  return effective(components_[position].id, component, stored_at(position, component));
}

ComponentStatus EffectiveStatus::effective(const ComponentId& id, const VigilComponent& component,
                                           ComponentStatus stored) const {
  return effective_of(in_maintenance_, id, component, stored, [&](const ComponentId& dependency) { return fails(dependency); });
}

// StatusLookup keeps no per-component table: each question walks the SourceIndex for that
// component's sources. The SourceIndex is held by pointer and must outlive this object.
StatusLookup::StatusLookup(const VigilState& state, const SourceIndex& sources, const Timestamp& at)
    : state_(state), sources_(&sources), at_(at), in_maintenance_(in_maintenance_at(state, at)) {}

// Without sources nothing is ever overdue, so stored statuses are read as they are.
StatusLookup::StatusLookup(const VigilState& state, const Timestamp& at)
    : state_(state), sources_(nullptr), at_(at), in_maintenance_(in_maintenance_at(state, at)) {}

bool StatusLookup::overdue(const ComponentId& id) const {
  if (sources_ == nullptr) return false;
  const auto of = sources_->of(id);
  // Overdue as soon as any one of the component's sources is; a component with no source is never
  // overdue here.
  return std::any_of(of.begin(), of.end(), [&](const SourceIndex::Entry& e) { return is_overdue(*e.record, at_); });
}

bool StatusLookup::in_maintenance(const ComponentId& id) const {
  return std::binary_search(in_maintenance_.begin(), in_maintenance_.end(), id);
}

bool StatusLookup::fails(const ComponentId& dependency) const {
  const auto it = state_.components.find(dependency);
  return it == state_.components.end() || is_failing(as_fresh(it->second.status, overdue(dependency)));
}

ComponentStatus StatusLookup::of(const ComponentId& id, const VigilComponent& component) const {
  return effective_of(in_maintenance_, id, component, stored(id, component),
                      [&](const ComponentId& dependency) { return fails(dependency); });
}

ComponentStatus StatusLookup::stored(const ComponentId& id, const VigilComponent& component) const {
  return as_fresh(component.status, overdue(id));
}

// Lists the dependencies the effective status counts as failing, in the order the dependency
// container holds them.
std::vector<ComponentId> StatusLookup::failing_dependencies(const VigilComponent& component) const {
  std::vector<ComponentId> failing;
  for (const auto& dependency : component.dependencies) {
    if (fails(dependency)) failing.push_back(dependency);
  }
  return failing;
}

ComponentStatus EffectiveStatus::stored(const ComponentId& id, const VigilComponent& component) const {
  // Freshness is applied only when the constructor was given overdue components.
  return fresh_ ? as_fresh(component.status, overdue(id)) : component.status;
}

ComponentStatus EffectiveStatus::stored_at(std::size_t position, const VigilComponent& component) const {
  // Reads the late flag taken at construction straight from the position, with no search.
  return as_fresh(component.status, components_[position].overdue);
}

std::vector<ComponentId> EffectiveStatus::failing_dependencies(const VigilComponent& component) const {
  std::vector<ComponentId> failing;
  for (const auto& dependency : component.dependencies) {
    if (fails(dependency)) failing.push_back(dependency);
  }
  return failing;
}

bool EffectiveStatus::overdue(const ComponentId& id) const {
  const Known* k = known(id);
  // Ids that are not components are never overdue.
  return k != nullptr && k->overdue;
}

EffectiveStatus statuses_at(const VigilState& state, const Timestamp& at) {
  // Passes the overdue list so that overdue components read Unknown, unlike effective_status.
  return EffectiveStatus(state, at, overdue_components(state, at));
}

std::vector<ComponentId> apply_freshness(VigilState& state, const Timestamp& now) {
  // One walk through the components beside the overdue ones: far cheaper on a large document
  // than a tree lookup each.
  std::vector<ComponentId> marked;
  // Both sequences are ascending, so one cursor serves. With overdue ids {2, 5} and components {1,
  // 2, 3}, 2 is marked, and 5 drives the cursor to the map's end, which stops the loop.
  auto component = state.components.begin();
  for (const ComponentId& id : overdue_components(state, now)) {
    while (component != state.components.end() && component->first < id) ++component;
    if (component == state.components.end()) break;
    // Ids with no component are skipped, and Disabled components keep their status. An overdue
    // component that is already Unknown is still marked, so its updated_at moves to now.
    if (component->first != id || component->second.status == ComponentStatus::Disabled) continue;
    marked.push_back(id);
  }
  // The returned list holds exactly the ids written, in ascending order.
  mark_unknown(state, marked, now);
  return marked;
}

void mark_unknown(VigilState& state, const std::vector<ComponentId>& components, const Timestamp& at) {
  // Expects components in ascending order, as apply_freshness supplies. The cursor only moves
  // forward, so an id below one already passed finds no match and is skipped; ids with no
  // component are skipped too.
  auto component = state.components.begin();
  for (const ComponentId& id : components) {
    while (component != state.components.end() && component->first < id) ++component;
    if (component == state.components.end()) break;
    if (component->first != id) continue;
    component->second.status = ComponentStatus::Unknown;
    component->second.updated_at = at;
  }
}

ComponentStatus effective_status(const VigilState& state, const ComponentId& component_id,
                                 const Timestamp& at) {
  // Builds the whole view for one answer and applies no freshness; a caller asking about many
  // components can keep one EffectiveStatus instead.
  return EffectiveStatus(state, at).of(component_id);
}

}  // namespace velkin_engine
