/*
 * Turns one notice into deliveries: one for each receiver named by the routes its facts take, then
 * one for each receiver in its `also` list, each receiver once. Every delivery carries the notice
 * body with its own `receiver` member. When the delivery's route groups, it also gets a group key,
 * a label and a due time. The status lookup behind dependency roots is built lazily, on the first
 * grouping by root.
 */
#include "velkin_notice_policy/addressing.hpp"

#include <algorithm>
#include <set>

namespace velkin_notice_policy {

using namespace velkin_contracts;
using brask_contracts::json::Value;

std::string Addressing::name_of(const ComponentId& component) const {
  const auto it = state_.components.find(component);
  return it == state_.components.end() ? component.to_string() : it->second.name;
}

// Walks failing dependencies from the component, taking at each step the first one that is in the
// document and not seen yet. It stops at a component with none such, or at one not in the
// document. Example: A fails on B, B on C, C on A: from A it goes to B, then C; A is already seen,
// so C is the root.
const ComponentId& Addressing::root_of(const ComponentId& component) {
  if (!statuses_) statuses_.emplace(state_, now_);
  const ComponentId* at = &component;
  std::set<ComponentId> seen{component};  // a cycle ends where it closes
  for (;;) {
    const auto it = state_.components.find(*at);
    if (it == state_.components.end()) return *at;
    const auto failing = statuses_->failing_dependencies(it->second);
    const auto next = std::find_if(failing.begin(), failing.end(), [&](const ComponentId& d) {
      return state_.components.contains(d) && !seen.contains(d);
    });
    if (next == failing.end()) return *at;
    seen.insert(*next);
    // Points at the map's own key, so the returned reference stays valid after the loop.
    at = &state_.components.find(*next)->first;
  }
}

void Addressing::add(std::vector<Delivery>& out, Notice notice) {
  const std::vector<Routing> routes = receivers_.route(notice.facts);
  // Each receiver keeps the routing of the first route that named it; a later route naming it
  // again adds nothing.
  std::vector<std::pair<const Routing*, std::string>> to;  // receiver names, each once
  auto note = [&](const Routing* routing, const std::string& name) {
    if (receivers_.find(name) == nullptr) return;  // no longer in the receivers file
    if (std::none_of(to.begin(), to.end(), [&](const auto& t) { return t.second == name; })) to.emplace_back(routing, name);
  };
  for (const Routing& routing : routes) {
    for (const ReceiverSpec* r : routing.receivers) note(&routing, r->name);
  }
  // `route` always yields at least one routing (the default route's when none matched), so
  // `front()` has an element; receivers given in `also` are told by its rules.
  for (const std::string& name : notice.also) note(&routes.front(), name);
  for (const auto& [routing, name] : to) {
    Value::Object body = notice.body;
    body.insert_or_assign("receiver", name);
    Delivery d;
    d.key = notice.key;
    d.receiver = name;
    d.body = brask_contracts::json::to_compact(Value(std::move(body)));
    d.first_at = now_.unix_seconds();
    d.alert = notice.alert;
    if (routing->group_by != GroupBy::None) {
      const ComponentId& by = routing->group_by == GroupBy::DependencyRoot ? root_of(notice.component) : notice.component;
      // Grouping by rule uses the rule's id when the notice has one; a notice without a rule falls
      // back to the component. Key: RECEIVER/ROUTE/GROUP_BY/VALUE.
      const std::string value = routing->group_by == GroupBy::Rule && notice.rule ? notice.rule->to_string() : by.to_string();
      d.group_by = std::string(to_text(routing->group_by));
      d.group = name + "/" + std::to_string(routing->route) + "/" + d.group_by + "/" + value;
      d.group_label = name_of(by);
      // The group waits for its route's `group_wait` before it is due.
      d.due = now_.unix_seconds() + routing->group_wait.count();
    }
    out.push_back(std::move(d));
  }
}

}  // namespace velkin_notice_policy
