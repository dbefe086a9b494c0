/*
 * Decides which alert rules fire at an instant and appends their events to state.alerts. A rule
 * fires when its component's effective status is alertable and not below its trigger, unless its
 * latest firing is within its cooldown. That latest firing comes from a scan of state.alerts or
 * from an AlertIndex kept alongside the document. evaluate_alerts walks every rule over an
 * EffectiveStatus of the whole document, while evaluate_changed walks only the rules of the
 * changed components and their direct dependents through a StatusLookup. All events of one pass
 * are decided before any is recorded, so none shortens another's cooldown.
 */
#include "velkin_engine/alerts.hpp"

#include <algorithm>

#include "velkin_contracts/defaults.hpp"
#include "velkin_engine/health.hpp"

namespace velkin_engine {

using namespace velkin_contracts;

// The order of the events does not matter: the greatest fired_at wins, so events for one rule at
// t=90 and then t=100 leave 100, and so do events at t=100 and then t=90.
std::map<RuleId, Timestamp> latest_firing_by_rule(const std::vector<AlertEvent>& alerts) {
  std::map<RuleId, Timestamp> latest;
  for (const auto& event : alerts) {
    auto [it, inserted] = latest.try_emplace(event.rule_id, event.fired_at);
    if (!inserted && event.fired_at > it->second) it->second = event.fired_at;
  }
  return latest;
}

// Each call draws new rule and tenant ids; the rest is the same default every time.
AlertRule new_rule(const ComponentId& component) {
  return AlertRule{.rule_id = RuleId::new_id(),
                   .tenant_id = TenantId::new_id(),
                   .name = "degraded-or-worse",
                   .enabled = true,
                   .component_id = component,
                   .trigger_at = ComponentStatus::Degraded,
                   .severity = IncidentSeverity::Major,
                   .cooldown_seconds = defaults::kAlertCooldownSeconds,
                   .target = KeldeskNotification{}};
}

// A rule that is compared against a list already holding it is not matched against itself, because
// of the rule_id test.
bool duplicates_enabled_rule(const std::vector<AlertRule>& rules, const AlertRule& rule) {
  // Below degraded a trigger fires where degraded does: only alertable statuses fire.
  const auto fires_from = [](const AlertRule& r) { return std::max(r.trigger_at, ComponentStatus::Degraded); };
  // For example, enabled rules on one component with one target, one triggering below degraded and
  // one at degraded, count as duplicates, since both fire from degraded on.
  return std::any_of(rules.begin(), rules.end(), [&](const AlertRule& other) {
    return other.enabled && other.rule_id != rule.rule_id && other.component_id == rule.component_id &&
           fires_from(other) == fires_from(rule) && other.target == rule.target;
  });
}

namespace {

// The event a rule fires at an effective status, given its latest firing; none when it is
// disabled, the status is below its trigger or not alertable, or it is within its cooldown.
std::optional<AlertEvent> firing(const AlertRule& rule, ComponentStatus effective, const std::optional<Timestamp>& last,
                                 const Timestamp& now) {
  // The three gates are independent: an unknown or operational status never fires, whatever the
  // rule's trigger.
  if (!rule.enabled || !is_alertable(effective) || effective < rule.trigger_at) return std::nullopt;
  // The bound is inclusive: with a cooldown of 300, a rule that last fired 300 seconds before now
  // stays silent, and it fires at 301.
  if (last && brask_contracts::time::seconds_between(now, *last) <= rule.cooldown_seconds) return std::nullopt;
  // The event records the effective status that fired it, not the rule's trigger.
  return AlertEvent{AlertId::new_id(), rule.rule_id, rule.component_id, effective, rule.severity, now, rule.target, false};
}

// Fires the rules at these positions in turn; the index (if any) learns of each event once all
// are decided, as the cooldown counts from what was recorded when the evaluation began.
template <class Status, class Last>
std::size_t fire(VigilState& state, const std::vector<std::size_t>& rules, const Status& status, const Last& last,
                 AlertIndex* index, const Timestamp& now) {
  std::vector<AlertEvent> fired;
  for (const std::size_t at : rules) {
    const AlertRule& rule = state.rules[at];
    if (auto event = firing(rule, status(rule.component_id), last(rule.rule_id), now)) fired.push_back(std::move(*event));
  }
  // The index overloads read latest firings from this same index, so updating it inside the loop
  // above would change what later rules of this pass see.
  if (index != nullptr) {
    for (const AlertEvent& event : fired) index->fired(event);
  }
  // The return value is the number of events just appended at the end of state.alerts; noted in
  // changes.cpp relies on that to copy exactly these.
  state.alerts.insert(state.alerts.end(), std::make_move_iterator(fired.begin()), std::make_move_iterator(fired.end()));
  return fired.size();
}

// Positions 0 to n-1 of state.rules, for the evaluations that look at every rule.
std::vector<std::size_t> every_rule(const VigilState& state) {
  std::vector<std::size_t> all(state.rules.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

}  // namespace

std::size_t evaluate_alerts(VigilState& state, const Timestamp& now) {
  // With no rules, nothing could fire, so the view, which works over every component and window
  // when made, is not built.
  if (state.rules.empty()) return 0;
  const EffectiveStatus effective(state, now);
  // This overload rescans every alert on each call; the AlertIndex overloads keep the latest
  // firings between calls instead.
  const auto latest = latest_firing_by_rule(state.alerts);
  return fire(
      state, every_rule(state), [&](const ComponentId& id) { return effective.of(id); },
      [&](const RuleId& rule) -> std::optional<Timestamp> {
        const auto it = latest.find(rule);
        return it == latest.end() ? std::nullopt : std::optional(it->second);
      },
      nullptr, now);
}

// rules_ maps each component to positions in state.rules as it stood at construction, and
// dependents_ maps each dependency id, registered or not, to the components that list it.
AlertIndex::AlertIndex(const VigilState& state) : latest_(latest_firing_by_rule(state.alerts)) {
  for (std::size_t i = 0; i < state.rules.size(); ++i) rules_[state.rules[i].component_id].push_back(i);
  for (const auto& [id, component] : state.components) {
    for (const ComponentId& dependency : component.dependencies) dependents_[dependency].push_back(id);
  }
}

std::optional<Timestamp> AlertIndex::latest_firing(const RuleId& rule) const {
  const auto it = latest_.find(rule);
  return it == latest_.end() ? std::nullopt : std::optional(it->second);
}

// The same rule as latest_firing_by_rule, so an event older than the recorded firing leaves it as
// it is.
void AlertIndex::fired(const AlertEvent& event) {
  auto [it, inserted] = latest_.try_emplace(event.rule_id, event.fired_at);
  if (!inserted && event.fired_at > it->second) it->second = event.fired_at;
}

const std::vector<std::size_t>& AlertIndex::rules_of(const ComponentId& component) const {
  // A static empty vector lets a reference be returned for a component with no rules.
  static const std::vector<std::size_t> kNone;
  const auto it = rules_.find(component);
  return it == rules_.end() ? kNone : it->second;
}

const std::vector<ComponentId>& AlertIndex::dependents_of(const ComponentId& component) const {
  static const std::vector<ComponentId> kNone;
  const auto it = dependents_.find(component);
  return it == dependents_.end() ? kNone : it->second;
}

std::size_t evaluate_alerts(VigilState& state, AlertIndex& index, const Timestamp& now) {
  if (state.rules.empty()) return 0;
  const EffectiveStatus effective(state, now);
  return fire(
      state, every_rule(state), [&](const ComponentId& id) { return effective.of(id); },
      [&](const RuleId& rule) { return index.latest_firing(rule); }, &index, now);
}

// Only direct dependents are added, since a failing dependency raises a dependent's status. For
// example, changed {A, B} where B depends on A, A has rule 3 and B has rule 1: the positions
// gathered are 3, 1, 1, then 1, 3 after sorting and removing repeats.
std::size_t evaluate_changed(VigilState& state, AlertIndex& index, const std::vector<ComponentId>& changed,
                             const Timestamp& now) {
  std::vector<std::size_t> rules;
  for (const ComponentId& id : changed) {
    const auto& own = index.rules_of(id);
    rules.insert(rules.end(), own.begin(), own.end());
    for (const ComponentId& dependent : index.dependents_of(id)) {
      const auto& theirs = index.rules_of(dependent);
      rules.insert(rules.end(), theirs.begin(), theirs.end());
    }
  }
  if (rules.empty()) return 0;
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
  // Made without sources, so the freshness pass is not applied, and each status is worked out only
  // for the rules that ask.
  const StatusLookup effective(state, now);
  return fire(
      state, rules,
      [&](const ComponentId& id) {
        const auto it = state.components.find(id);
        // A rule whose component is gone reads unknown, which is not alertable and so never fires.
        return it == state.components.end() ? ComponentStatus::Unknown : effective.of(id, it->second);
      },
      [&](const RuleId& rule) { return index.latest_firing(rule); }, &index, now);
}

}  // namespace velkin_engine
