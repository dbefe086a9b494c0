// Edits of alert rules: add, change, enable, disable, remove.
#include <algorithm>

#include "edits.hpp"
#include "references.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_reports/severity.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

// "rule 30000000 (orders-db (d0000000), degraded or worse)"
std::string described(const VigilState& state, const AlertRule& rule) {
  return "rule " + short_id(rule.rule_id) + " (" + named(state, rule.component_id) + ", " +
         std::string(velkin_contracts::words(rule.trigger_at)) + " or worse)";
}

// The rule's JSON, with the same members in every rule edit.
Value json_of(const AlertRule& rule) {
  return Value::Object{{"id", rule.rule_id.to_string()},
                       {"component", rule.component_id.to_string()},
                       {"trigger", std::string(to_text(rule.trigger_at))},
                       {"severity", std::string(to_text(rule.severity))},
                       {"cooldown_seconds", rule.cooldown_seconds},
                       {"enabled", rule.enabled}};
}

// For example "degraded or worse, severity ..., cooldown 300s"; ", disabled" is appended only for
// a disabled rule.
std::string tuned(const AlertRule& rule) {
  return std::string(velkin_contracts::words(rule.trigger_at)) + " or worse, severity " +
         std::string(to_text(rule.severity)) + ", cooldown " +
         std::to_string(rule.cooldown_seconds) + "s" + (rule.enabled ? "" : ", disabled");
}

// The cooldown, trigger and severity the command line gives; a trigger that never fires is refused.
std::expected<void, std::string> tune(AlertRule& rule, const Settings& settings) {
  // Relies on the statuses being ordered so that any status above MajorOutage is one no rule can
  // reach.
  if (settings.trigger) {
    if (*settings.trigger > ComponentStatus::MajorOutage) {
      return std::unexpected(
          "a rule at " + std::string(to_text(*settings.trigger)) +
          " would never fire: only degraded, partial_outage and major_outage fire");
    }
    // The trigger is refused before anything is assigned, so a refusal leaves the rule untouched.
    rule.trigger_at = *settings.trigger;
  }
  // Options not given keep the rule's current values; for a new rule, those are new_rule's
  // defaults.
  rule.severity = settings.severity.value_or(rule.severity);
  rule.cooldown_seconds = settings.cooldown_seconds.value_or(rule.cooldown_seconds);
  return {};
}

EditResult switch_rule(VigilState& state, const Settings& settings, bool enabled) {
  const auto at = resolve_rule(state, settings.reference);
  if (!at) return std::unexpected(at.error());
  AlertRule& rule = state.rules[*at];
  // changed is false when the rule was already in that state. For example, enabling an enabled
  // rule says "... was enabled" and gives "changed": false.
  const bool changed = std::exchange(rule.enabled, enabled) != enabled;
  return Change{
      {described(state, rule) + (changed ? "" : " was") + (enabled ? " enabled" : " disabled")},
      {{"rule", json_of(rule)}, {"changed", changed}}};
}

}  // namespace

EditResult enable_rule(VigilState& state, const Settings& settings, const Timestamp&) {
  return switch_rule(state, settings, true);
}

EditResult disable_rule(VigilState& state, const Settings& settings, const Timestamp&) {
  return switch_rule(state, settings, false);
}

EditResult remove_rule(VigilState& state, const Settings& settings, const Timestamp&) {
  const auto at = resolve_rule(state, settings.reference);
  if (!at) return std::unexpected(at.error());
  // A copy is needed, because the erase invalidates the element. The rule's alerts are only
  // counted, not removed.
  const AlertRule rule = state.rules[*at];
  state.rules.erase(state.rules.begin() + static_cast<std::ptrdiff_t>(*at));
  const auto fired = std::count_if(state.alerts.begin(), state.alerts.end(),
                                   [&](const AlertEvent& a) { return a.rule_id == rule.rule_id; });
  return Change{{described(state, rule) + " removed; the alerts it fired (" +
                 std::to_string(fired) + ") stay"},
                {{"removed", json_of(rule)}}};
}

EditResult set_rule(VigilState& state, const Settings& settings, const Timestamp&) {
  // Refuses before resolving, so a missing option is reported even for a bad reference.
  if (!settings.cooldown_seconds && !settings.trigger && !settings.severity) {
    return std::unexpected(std::string("say --cooldown, --trigger or --severity"));
  }
  const auto at = resolve_rule(state, settings.reference);
  if (!at) return std::unexpected(at.error());
  AlertRule& rule = state.rules[*at];
  // The old settings are captured before tune changes them, for the "(was ...)" part.
  const std::string was = tuned(rule);
  if (auto tuned_ok = tune(rule, settings); !tuned_ok) return std::unexpected(tuned_ok.error());
  return Change{{"rule " + short_id(rule.rule_id) + " (" + named(state, rule.component_id) +
                 "): " + tuned(rule) + " (was " + was + ")"},
                {{"rule", json_of(rule)}}};
}

EditResult add_rule(VigilState& state, const Settings& settings, const Timestamp&) {
  const auto id = resolve_component(state, settings.reference);
  if (!id) return std::unexpected(id.error());
  AlertRule rule = velkin_engine::new_rule(*id);
  if (auto tuned_ok = tune(rule, settings); !tuned_ok) return std::unexpected(tuned_ok.error());
  // The duplicate check runs after tune, so it compares the rule's final trigger.
  if (!settings.duplicate && velkin_engine::duplicates_enabled_rule(state.rules, rule)) {
    return std::unexpected(named(state, *id) +
                           " has an enabled rule firing on the same statuses to the same target: "
                           "--duplicate adds another, which pages twice");
  }
  state.rules.push_back(std::move(rule));
  // Read back from the vector, because the id was generated in new_rule.
  const AlertRule& added = state.rules.back();
  return Change{
      {"rule " + short_id(added.rule_id) + " added for " + named(state, *id) + ": " + tuned(added)},
      {{"rule", json_of(added)}}};
}

EditResult acknowledge_alerts(VigilState& state, const Settings& settings, const Timestamp&) {
  // A rule, else a component's rules.
  std::vector<RuleId> rules;
  // A rule is tried first, so a reference matching both a rule and a component picks the rule.
  if (const auto at = resolve_rule(state, settings.reference)) {
    rules.push_back(state.rules[*at].rule_id);
  } else if (const auto id = resolve_component(state, settings.reference)) {
    for (const AlertRule& rule : state.rules) {
      if (rule.component_id == *id) rules.push_back(rule.rule_id);
    }
  } else {
    // When both lookups fail with "no ...", one combined message is given. Otherwise the error
    // that does not start with "no " is reported, the rule's first.
    const bool neither = at.error().starts_with("no ") && id.error().starts_with("no ");
    return std::unexpected(neither ? "no rule or component matches '" + settings.reference + "'"
                                   : (at.error().starts_with("no ") ? id.error() : at.error()));
  }
  Change change;
  std::int64_t total = 0;
  Value::Array acknowledged_rules;
  for (const RuleId& id : rules) {
    std::int64_t count = 0;
    for (AlertEvent& alert : state.alerts) {
      if (alert.rule_id == id && !alert.acknowledged) {
        alert.acknowledged = true;
        ++count;
      }
    }
    // Rules with nothing left unacknowledged get no line and no place in "rules".
    if (count == 0) continue;
    total += count;
    acknowledged_rules.emplace_back(id.to_string());
    // The id came from state.rules above, so the search finds it.
    const auto rule = std::find_if(state.rules.begin(), state.rules.end(), [&](const AlertRule& r) { return r.rule_id == id; });
    change.lines.push_back("acknowledged " + std::to_string(count) + (count == 1 ? " alert of " : " alerts of ") +
                           described(state, *rule));
  }
  // Acknowledging nothing is still a success, with a count of 0.
  if (total == 0) change.lines.push_back("nothing to acknowledge: no alert of " + settings.reference + " is unacknowledged");
  change.json = {{"acknowledged", total}, {"rules", std::move(acknowledged_rules)}};
  return change;
}

}  // namespace velkin
