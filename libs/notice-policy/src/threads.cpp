#include "velkin_notice_policy/threads.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "velkin_engine/health.hpp"
#include "velkin_notice_policy/inhibition.hpp"

namespace velkin_notice_policy {

using namespace velkin_contracts;
using velkin_engine::is_alertable;

std::string Thread::key() const { return rule.to_string() + "/" + started_at.to_rfc3339(); }

NoticeFacts facts_of(NoticeKind kind, const VigilState& state, const ComponentId& component,
                     const NotifyTarget& target, IncidentSeverity severity, const FleetDetails* details) {
  const auto found = state.components.find(component);
  return NoticeFacts{kind, found == state.components.end() ? std::string_view() : std::string_view(found->second.name),
                     {&target}, {severity}, details == nullptr ? nullptr : details_of(*details, component)};
}

namespace {

const AlertRule* enabled_rule(const VigilState& state, const velkin_engine::AlertIndex& index, const Thread& thread) {
  for (const std::size_t at : index.rules_of(thread.component)) {
    const AlertRule& rule = state.rules[at];
    if (rule.rule_id == thread.rule) return rule.enabled ? &rule : nullptr;
  }
  return nullptr;
}

// Whether someone has taken the outage on: the component's open incident is acknowledged or
// later, or an alert of the rule in it is acknowledged.
bool taken_on(const VigilState& state, const Thread& thread) {
  for (const auto& [id, incident] : state.incidents) {
    if (incident.status >= IncidentStatus::Acknowledged && incident.status <= IncidentStatus::Monitoring &&
        incident.affected_components.contains(thread.component)) {
      return true;
    }
  }
  // Alerts are appended as they fire: those of this outage are at the end.
  for (auto it = state.alerts.rbegin(); it != state.alerts.rend() && it->fired_at >= thread.started_at; ++it) {
    if (it->acknowledged && it->rule_id == thread.rule) return true;
  }
  return false;
}

// The items (alerts, threads), those of a component after those of its failing dependencies
// (however far, through components without items too): a root's outage is weighed before its
// dependents'. A cycle is broken where the walk entered it; a component's items keep their order.
template <class Item, class ComponentOf>
std::vector<Item> dependencies_first(const VigilState& state, const velkin_engine::StatusLookup& statuses,
                                     const std::vector<Item>& items, ComponentOf component_of) {
  std::map<ComponentId, std::vector<Item>> of;
  for (const Item& item : items) of[component_of(item)].push_back(item);
  std::vector<Item> out;
  std::set<ComponentId> visited;
  const auto visit = [&](const auto& self, const ComponentId& component) -> void {
    if (!visited.insert(component).second) return;
    if (const auto it = state.components.find(component); it != state.components.end()) {
      for (const ComponentId& dependency : statuses.failing_dependencies(it->second)) self(self, dependency);
    }
    if (const auto own = of.find(component); own != of.end()) out.insert(out.end(), own->second.begin(), own->second.end());
  };
  for (const Item& item : items) visit(visit, component_of(item));
  return out;
}

}  // namespace

Tending tend(Threads& threads, const VigilState& state, std::span<const AlertEvent> fired,
             const velkin_engine::AlertIndex& index, const Receivers& receivers, const Timestamp& now,
             const FleetDetails* details, Inhibition* inhibition, const std::vector<ComponentId>& muted) {
  Tending out;
  std::set<RuleId> changed;
  const std::int64_t at = now.unix_seconds();
  auto tell = [&](Thread& thread, NoticeKind kind, ComponentStatus status, IncidentSeverity severity) {
    ++thread.notices;
    thread.told_at = at;
    thread.held_by.reset();
    changed.insert(thread.rule);
    if (inhibition != nullptr && kind != NoticeKind::Resolved) inhibition->told(thread.component);
    out.notices.push_back(Notice{kind, thread, status, severity});
  };
  const auto root_of = [&](const ComponentId& component) {
    return inhibition == nullptr ? std::nullopt : inhibition->root_of(component);
  };
  const auto is_muted = [&](const ComponentId& component) {
    return std::binary_search(muted.begin(), muted.end(), component);
  };
  // A notice of a told outage that a mute makes wait: one is owed (its last told long ago) for
  // when the mute ends.
  const auto wait_for_mute = [&](Thread& thread) {
    if (thread.notices == 0 || thread.told_at == 0) return;  // untold, or owed already
    ++out.muted;
    thread.told_at = 0;
    changed.insert(thread.rule);
  };

  std::optional<velkin_engine::StatusLookup> own;  // one walk of the windows, shared where inhibition made one
  const velkin_engine::StatusLookup& statuses = inhibition != nullptr ? inhibition->statuses() : own.emplace(state, now);
  std::vector<const AlertEvent*> alerts;
  for (const AlertEvent& alert : fired) alerts.push_back(&alert);
  for (const AlertEvent* fired_alert :
       dependencies_first(state, statuses, alerts, [](const AlertEvent* a) { return a->component_id; })) {
    const AlertEvent& alert = *fired_alert;
    const auto found = threads.find(alert.rule_id);
    if (found != threads.end() && !found->second.resolved) {
      // The same outage: its cooldown fired it again.
      found->second.latest_alert = alert.alert_id.to_string();
      changed.insert(alert.rule_id);
      continue;
    }
    Thread thread{alert.rule_id, alert.component_id, alert.fired_at, alert.alert_id.to_string(),
                  alert.alert_id.to_string(), {}, 0, 0, std::nullopt, false, std::nullopt};
    for (const Routing& routing : receivers.route(facts_of(NoticeKind::Firing, state, alert.component_id, alert.target, alert.severity, details))) {
      for (const ReceiverSpec* r : routing.receivers) {
        if (std::find(thread.receivers.begin(), thread.receivers.end(), r->name) == thread.receivers.end()) {
          thread.receivers.push_back(r->name);
        }
      }
    }
    if (const auto root = root_of(alert.component_id)) {
      thread.held_by = root;  // opened, not told
      changed.insert(thread.rule);
    } else if (is_muted(alert.component_id)) {
      ++out.muted;  // opened, told when the mute ends
      changed.insert(thread.rule);
    } else {
      tell(thread, NoticeKind::Firing, alert.status_seen, alert.severity);
    }
    threads.insert_or_assign(alert.rule_id, std::move(thread));
  }

  // Each thread, those of a component's failing dependencies first.
  std::vector<RuleId> tended;
  for (const auto& [rule, thread] : threads) tended.push_back(rule);
  for (const RuleId& rule_id :
       dependencies_first(state, statuses, tended, [&](const RuleId& rule) { return threads.at(rule).component; })) {
    const auto it = threads.find(rule_id);
    Thread& thread = it->second;
    const AlertRule* rule = enabled_rule(state, index, thread);
    const auto component = state.components.find(thread.component);
    const auto latest = index.latest_firing(thread.rule);
    const bool cooling = rule != nullptr && latest && brask_contracts::time::seconds_between(now, *latest) <= rule->cooldown_seconds;
    if (rule == nullptr || component == state.components.end() || (thread.resolved && !cooling)) {
      // Nothing more to tell: the next alert of the rule opens a new thread.
      out.forgotten.push_back(thread.rule);
      changed.erase(thread.rule);
      threads.erase(it);
      continue;
    }
    const ComponentStatus status = statuses.of(thread.component, component->second);
    const bool outage = is_alertable(status) && status >= rule->trigger_at;
    const bool below = (status == ComponentStatus::Operational || is_alertable(status)) && status < rule->trigger_at;
    const Routing routing =
        receivers.route(facts_of(NoticeKind::Firing, state, thread.component, rule->target, rule->severity, details)).front();
    const bool held = !thread.resolved && thread.notices == 0;
    thread.held_by = outage || held ? root_of(thread.component) : std::nullopt;
    const bool mute = is_muted(thread.component);
    if (thread.resolved) {
      if (outage && !thread.held_by && mute) {
        wait_for_mute(thread);
      } else if (outage && !thread.held_by) {
        thread.resolved = false;
        thread.quiet_since.reset();
        tell(thread, NoticeKind::Firing, status, rule->severity);
      }
    } else if (held) {
      // Over untold once it no longer fails; told once its root is over if it still does.
      if (below) {
        thread.resolved = true;
        changed.insert(thread.rule);
      } else if (outage && !thread.held_by && mute) {
        wait_for_mute(thread);
      } else if (outage && !thread.held_by) {
        tell(thread, NoticeKind::Firing, status, rule->severity);
      }
    } else if (outage) {
      if (thread.quiet_since) {
        thread.quiet_since.reset();  // a flap within the hold-down
        changed.insert(thread.rule);
      }
      const std::int64_t every = std::max<std::int64_t>(1, routing.repeat_every ? routing.repeat_every->count() : rule->cooldown_seconds);
      if (mute && !thread.held_by) {
        wait_for_mute(thread);
      } else if (at - thread.told_at >= every && !thread.held_by &&
                 (routing.repeat_while == RepeatWhile::Always || !taken_on(state, thread))) {
        tell(thread, NoticeKind::Repeat, status, rule->severity);
      }
    } else if (below) {
      if (!thread.quiet_since) {
        thread.quiet_since = at;
        changed.insert(thread.rule);
      }
      if (at - *thread.quiet_since >= routing.resolve_after.count()) {
        if (mute) {
          wait_for_mute(thread);
        } else {
          thread.resolved = true;
          tell(thread, NoticeKind::Resolved, status, rule->severity);
        }
      }
    } else if (thread.quiet_since) {
      thread.quiet_since.reset();  // unknown, maintenance or disabled: not over
      changed.insert(thread.rule);
    }
  }
  // What each root holds, said in its notices.
  std::map<ComponentId, std::set<ComponentId>> held;
  for (const auto& [rule, thread] : threads) {
    if (!thread.held_by) continue;
    held[*thread.held_by].insert(thread.component);
    ++out.held;
  }
  for (Notice& notice : out.notices) {
    if (const auto it = held.find(notice.thread.component); it != held.end() && notice.kind != NoticeKind::Resolved) {
      notice.holds = static_cast<std::uint32_t>(it->second.size());
    }
  }
  for (const RuleId& rule : changed) out.changed.push_back(threads.at(rule));
  return out;
}

}  // namespace velkin_notice_policy
