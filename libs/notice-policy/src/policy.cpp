/*
 * Decides what one commit tells: outage notices from tending the threads, and silent or back
 * notices, all turned into deliveries through one Addressing. Threads are tended only when an
 * evaluation ran, statuses changed or alerts fired; silence is found on every call. Silence
 * changes of muted components are dropped and counted as held back. Told::append joins the results
 * of later decisions after earlier ones.
 */
#include "velkin_notice_policy/policy.hpp"

#include <algorithm>
#include <iterator>

#include "velkin_notice_policy/addressing.hpp"
#include "velkin_notice_policy/inhibition.hpp"
#include "velkin_notice_policy/silence.hpp"

namespace velkin_notice_policy {

using namespace velkin_contracts;

namespace {

// Empty for a component not in the document.
std::string name_in(const VigilState& state, const ComponentId& id) {
  const auto it = state.components.find(id);
  return it == state.components.end() ? std::string() : it->second.name;
}

// The deliveries of the outages' notices: to their routes' receivers, and to those their
// threads' firing was told to.
void outage_deliveries(std::vector<Delivery>& out, const std::vector<Notice>& notices, const VigilState& state,
                       const FleetDetails* details, Addressing& addressing) {
  for (const Notice& n : notices) {
    const Thread& t = n.thread;
    const auto rule = std::find_if(state.rules.begin(), state.rules.end(), [&](const AlertRule& r) { return r.rule_id == t.rule; });
    // A notice whose rule is no longer in the document is dropped without a delivery.
    if (rule == state.rules.end()) continue;
    const std::string kind(to_text(n.kind));
    brask_contracts::json::Value::Object body{{"version", kPayloadVersion},
                                              {"kind", kind},
                                              {"thread", t.key()},
                                              {"alert", t.latest_alert},
                                              {"rule", t.rule.to_string()},
                                              {"component", t.component.to_string()},
                                              {"name", name_in(state, t.component)},
                                              {"status", std::string(to_text(n.status))},
                                              {"severity", std::string(to_text(n.severity))},
                                              {"started_at", t.started_at.to_rfc3339()},
                                              {"at", addressing.now().to_rfc3339()}};
    // The dependents whose notices it holds: their outages are this one's.
    if (n.holds > 0) body.emplace("holds", static_cast<std::uint64_t>(n.holds));
    // Key: THREAD/KIND/NOTICES, with the thread's count once told; for example its third notice, a
    // repeat, ends in "/repeat/3". The thread's receivers go in `also`, so a resolved notice
    // reaches whoever got the firing, even if routes changed since.
    addressing.add(out, {facts_of(n.kind, state, t.component, rule->target, n.severity, details),
                         t.component,
                         t.rule,
                         t.key() + "/" + kind + "/" + std::to_string(t.notices),
                         t.latest_alert,
                         std::move(body),
                         t.receivers});
  }
}

// The components heard for the first time: whose beats the commit took, and at an evaluation
// every one with a beat (taken by another program, or before the record was kept).
std::vector<ComponentId> newly_heard(const Situation& s, const std::set<ComponentId>& heard) {
  // A set, so each component appears once and the result comes out sorted.
  std::set<ComponentId> out;
  for (const ComponentId& c : s.beaten) {
    if (!heard.contains(c)) out.insert(c);
  }
  if (s.evaluated) {
    for (const auto& [id, source] : s.state.sources) {
      // At an evaluation, every source with a last beat counts, whoever took the beat.
      if (source.last_seen_at && !heard.contains(source.component_id)) out.insert(source.component_id);
    }
  }
  return {out.begin(), out.end()};
}

// The deliveries of components gone silent or back, routed by the component with the targets
// and severities of its enabled rules.
void silence_deliveries(std::vector<Delivery>& out, const std::vector<ComponentId>& components, NoticeKind kind,
                        const VigilState& state, const velkin_engine::AlertIndex& alerts, const FleetDetails* details,
                        Addressing& addressing) {
  const std::string word(to_text(kind));
  const Timestamp& now = addressing.now();
  for (const ComponentId& c : components) {
    const auto component = state.components.find(c);
    // The name is empty for a component not in the document; details are looked up only when the
    // situation has them.
    NoticeFacts facts{kind, component == state.components.end() ? std::string_view() : component->second.name,
                      {}, {}, details == nullptr ? nullptr : details_of(*details, c)};
    // `rules_of` yields positions into `state.rules`; only enabled rules lend their targets and
    // severities, so routes matching a target or severity never take a component without one.
    for (const std::size_t position : alerts.rules_of(c)) {
      const AlertRule& rule = state.rules[position];
      if (!rule.enabled) continue;
      facts.targets.push_back(&rule.target);
      facts.severities.push_back(rule.severity);
    }
    // Key: WORD-COMPONENT-UNIXSECONDS. There is no rule and no `also` list, so only routes choose
    // the receivers.
    addressing.add(out, {std::move(facts),
                         c,
                         std::nullopt,
                         word + "-" + c.to_string() + "-" + std::to_string(now.unix_seconds()),
                         {},
                         {{"version", kPayloadVersion},
                          {"kind", word},
                          {"component", c.to_string()},
                          {"name", name_in(state, c)},
                          {"at", now.to_rfc3339()}},
                         {}});
  }
}

}  // namespace

// Moves every list of `later` after this one's, keeping both orders.
void Told::append(Told&& later) {
  const auto move_to_end = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  move_to_end(deliveries, later.deliveries);
  move_to_end(silent, later.silent);
  move_to_end(back, later.back);
  move_to_end(heard, later.heard);
  move_to_end(threads, later.threads);
  move_to_end(forgotten, later.forgotten);
}

Decisions decide(const Situation& s) {
  Decisions out;
  // An empty set that outlives the call, so `heard` refers to something valid when the situation
  // keeps no record.
  static const std::set<ComponentId> kNoneKept;
  const std::set<ComponentId>& heard = s.heard == nullptr ? kNoneKept : *s.heard;
  Addressing addressing(s.receivers, s.state, s.now);
  // Outages are tended when something may have changed them: an evaluation, a change of status,
  // an alert fired.
  if (s.evaluated || s.statuses_changed || !s.fired.empty()) {
    // Tending changes this copy; what changed is handed back in `tending.changed`.
    Threads threads = s.threads;
    std::optional<Inhibition> inhibition;
    // Built from the threads as they stood before this tending, so "told" means told by earlier
    // commits.
    if (s.receivers.inhibit_by_dependencies()) inhibition.emplace(s.state, s.sources, s.threads, heard, s.now);
    Tending tending = tend(threads, s.state, s.fired, s.alerts, s.receivers, s.now, s.details,
                           inhibition ? &*inhibition : nullptr, s.muted);
    out.held_back += tending.muted;
    outage_deliveries(out.outages.deliveries, tending.notices, s.state, s.details, addressing);
    out.outages.threads = std::move(tending.changed);
    out.outages.forgotten = std::move(tending.forgotten);
    out.held_by_dependencies = tending.held;
  }
  Silence silence = find_silence(s.state, s.sources, s.silent, heard, s.beaten, s.evaluated, s.receivers.silence_for_all(), s.now);
  // A muted component's silence, or its end, waits for the mute to end: told then if still so.
  const auto muted = [&](const ComponentId& c) { return std::binary_search(s.muted.begin(), s.muted.end(), c); };
  // Both silent and back notices of muted components are removed, and their count is added to the
  // held-back total.
  out.held_back += static_cast<std::uint64_t>(std::erase_if(silence.silent, muted) + std::erase_if(silence.back, muted));
  silence_deliveries(out.silence.deliveries, silence.silent, NoticeKind::Silent, s.state, s.alerts, s.details, addressing);
  silence_deliveries(out.silence.deliveries, silence.back, NoticeKind::Back, s.state, s.alerts, s.details, addressing);
  out.silence.silent = std::move(silence.silent);
  out.silence.back = std::move(silence.back);
  // Compared against the record as it stood before this commit.
  out.silence.heard = newly_heard(s, heard);
  return out;
}

}  // namespace velkin_notice_policy
