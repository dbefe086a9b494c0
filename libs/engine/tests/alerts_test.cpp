/*
 * Tests alert evaluation: cooldown edges, which trigger and effective-status pairs fire, and how
 * maintenance, missing components, disabled rules and dependencies decide through the effective
 * status. It also checks what a new event copies from its rule, and how evaluate_changed fires
 * only the rules a change concerns while sharing cooldowns with a full evaluation through an
 * AlertIndex.
 */
#include "velkin_engine/alerts.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velkin_engine {
namespace {

using namespace testing;

TEST(AlertsTest, CooldownBoundaries) {
  // Firing needs strictly more seconds than the cooldown since the rule's last event: after 300 of
  // 300 it holds, at 301 it fires, and with no cooldown a gap of one second fires. An event in the
  // future holds the rule back.
  const struct {
    std::int64_t cooldown;
    std::int64_t since_last;  // seconds from the earlier event to now; negative: in the future
    bool fires;
  } cases[] = {{300, 300, false}, {300, 299, false}, {300, 301, true},
               {0, 0, false},     {0, 1, true},      {300, -50, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cooldown << " " << c.since_last);
    VigilState state;
    // Each case starts from a clean document with one Degraded component and one event of the rule
    // already recorded.
    const ComponentId id = add_component(state, ComponentStatus::Degraded);
    const AlertRule rule = add_rule(state, id, ComponentStatus::Degraded, c.cooldown);
    state.alerts.push_back(AlertEvent{AlertId::new_id(), rule.rule_id, id, ComponentStatus::Degraded,
                                      IncidentSeverity::Major, noon_plus(-c.since_last),
                                      KeldeskNotification{}, true});
    EXPECT_EQ(evaluate_alerts(state, kNoon), c.fires ? 1u : 0u);
  }
}

TEST(AlertsTest, TriggerAndAlertableTests) {
  using CS = ComponentStatus;
  // In these rows a rule fires when the effective status is at least as bad as its trigger.
  // Triggers of Maintenance, Unknown or Disabled never fire, and neither do effective Operational,
  // Unknown or Disabled.
  const struct {
    CS trigger;
    CS effective;
    bool fires;
  } cases[] = {
      {CS::Degraded, CS::Degraded, true},          {CS::Operational, CS::MajorOutage, true},
      {CS::PartialOutage, CS::Degraded, false},    {CS::PartialOutage, CS::MajorOutage, true},
      {CS::MajorOutage, CS::PartialOutage, false}, {CS::Maintenance, CS::MajorOutage, false},
      {CS::Unknown, CS::MajorOutage, false},       {CS::Disabled, CS::MajorOutage, false},
      {CS::Operational, CS::Operational, false},   {CS::Operational, CS::Unknown, false},
      {CS::Operational, CS::Disabled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << to_text(c.trigger) << " at " << to_text(c.effective));
    VigilState state;
    const ComponentId id = add_component(state, c.effective);
    add_rule(state, id, c.trigger);
    EXPECT_EQ(evaluate_alerts(state, kNoon), c.fires ? 1u : 0u);
    if (c.fires) {
      // The event records the status it saw, not the rule's trigger.
      EXPECT_EQ(state.alerts.back().status_seen, c.effective);
    }
  }
}

TEST(AlertsTest, EffectiveStatusDecides) {
  VigilState state;
  const ComponentId in_window = add_component(state, ComponentStatus::MajorOutage);
  add_window(state, {in_window}, kNoon, noon_plus(60));
  add_rule(state, in_window);
  // A missing component reads Unknown, which does not fire.
  add_rule(state, ComponentId::new_id());  // a missing component sees unknown
  add_rule(state, add_component(state, ComponentStatus::Operational));
  AlertRule& disabled_rule = add_rule(state, add_component(state, ComponentStatus::MajorOutage));
  disabled_rule.enabled = false;
  const ComponentId leaning =
      add_component(state, ComponentStatus::Operational, {ComponentId::new_id()});
  add_rule(state, leaning);
  // Maintenance holds back the MajorOutage in the window, and the disabled rule never fires.
  EXPECT_EQ(evaluate_alerts(state, kNoon), 1u);
  EXPECT_EQ(state.alerts.back().component_id, leaning);
  EXPECT_EQ(state.alerts.back().status_seen, ComponentStatus::Degraded);
}

TEST(AlertsTest, NewEventsCopyTheRuleAndFollowRuleOrder) {
  VigilState state;
  const ComponentId id = add_component(state, ComponentStatus::PartialOutage);
  const AlertRule a = add_rule(state, id);
  AlertRule& b_ref = add_rule(state, id);
  b_ref.severity = IncidentSeverity::Critical;
  b_ref.target = QuillonTask{"tpl"};
  const AlertRule b = b_ref;
  // An earlier event of rule a does not suppress rule b.
  state.alerts.push_back(AlertEvent{AlertId::new_id(), a.rule_id, id, ComponentStatus::Degraded,
                                    IncidentSeverity::Major, noon_plus(-10), KeldeskNotification{},
                                    false});
  // Rule a's earlier event only holds back a; b fires, and its event copies b's severity and
  // target.
  EXPECT_EQ(evaluate_alerts(state, kNoon), 1u);
  ASSERT_EQ(state.alerts.size(), 2u);
  const AlertEvent& e = state.alerts.back();
  EXPECT_EQ(e.rule_id, b.rule_id);
  EXPECT_EQ(e.component_id, id);
  EXPECT_EQ(e.severity, IncidentSeverity::Critical);
  EXPECT_EQ(e.target, NotifyTarget(QuillonTask{"tpl"}));
  EXPECT_EQ(e.fired_at, kNoon);
  EXPECT_FALSE(e.acknowledged);

  // Two rules sharing one id both fire: events of this run do not count for cooldown.
  VigilState twins;
  const ComponentId t = add_component(twins, ComponentStatus::MajorOutage);
  const AlertRule first = add_rule(twins, t);
  // Twin rule ids share one cooldown afterwards: both fire now, neither fires 300 seconds later,
  // and both fire again at 301.
  add_rule(twins, t).rule_id = first.rule_id;
  EXPECT_EQ(evaluate_alerts(twins, kNoon), 2u);
  EXPECT_NE(twins.alerts[0].alert_id, twins.alerts[1].alert_id);
  EXPECT_EQ(evaluate_alerts(twins, noon_plus(300)), 0u);
  EXPECT_EQ(evaluate_alerts(twins, noon_plus(301)), 2u);
}

// A change fires, at once, the rules of the component and of its direct dependents, on the
// document as it stands; other rules wait for the evaluation.
TEST(AlertsTest, AChangeFiresTheRulesItConcerns) {
  VigilState state;
  const ComponentId db = add_component(state, ComponentStatus::MajorOutage, {}, "db");
  const ComponentId api = add_component(state, ComponentStatus::Operational, {db}, "api");
  const ComponentId web = add_component(state, ComponentStatus::Operational, {api}, "web");  // api is not failing
  const ComponentId other = add_component(state, ComponentStatus::Degraded, {}, "other");
  for (const ComponentId& c : {db, api, web, other}) add_rule(state, c);
  add_rule(state, db, ComponentStatus::MajorOutage).enabled = false;
  AlertIndex index(state);
  // db's own rule fires, and so does api's, since api reads Degraded through db. web's does not,
  // because api's stored status is Operational, and other is untouched by the change. The disabled
  // MajorOutage rule on db stays silent.
  ASSERT_EQ(evaluate_changed(state, index, {db}, kNoon), 2u);
  EXPECT_EQ(state.alerts[0].component_id, db);
  EXPECT_EQ(state.alerts[1].component_id, api);
  EXPECT_EQ(state.alerts[1].status_seen, ComponentStatus::Degraded);
  // The index learns each firing as it happens.
  EXPECT_EQ(index.latest_firing(state.rules[0].rule_id), kNoon);
  // Within the cooldown nothing fires again, after it the change does; the evaluation then fires
  // what the change did not concern, and not twice what it did.
  EXPECT_EQ(evaluate_changed(state, index, {db}, noon_plus(300)), 0u);
  // Repeating db in the change list does not fire its rules twice.
  EXPECT_EQ(evaluate_changed(state, index, {db, db}, noon_plus(301)), 2u);
  // The full evaluation shares the index with the changes, so only other's rule, which never
  // fired, goes off.
  EXPECT_EQ(evaluate_alerts(state, index, noon_plus(302)), 1u);
  EXPECT_EQ(state.alerts.size(), 5u);
  EXPECT_EQ(state.alerts[4].component_id, other);
  // The index agrees with a walk through the alerts.
  for (const auto& [rule, at] : latest_firing_by_rule(state.alerts)) EXPECT_EQ(index.latest_firing(rule), at);
}

TEST(AlertsTest, AChangeSeesNoFreshnessPass) {
  VigilState state;
  const ComponentId api = add_component(state, ComponentStatus::Operational);  // never heard: overdue
  add_rule(state, api);
  AlertIndex index(state);
  // evaluate_changed applies no freshness, so a never-heard Operational component stays
  // Operational and nothing fires.
  EXPECT_EQ(evaluate_changed(state, index, {api}, kNoon), 0u);
  state.components.at(api).status = ComponentStatus::PartialOutage;
  add_window(state, {api}, noon_plus(-1), noon_plus(1));  // maintenance holds it back
  EXPECT_EQ(evaluate_changed(state, index, {api}, kNoon), 0u);
  // Once the window has ended, the PartialOutage fires.
  EXPECT_EQ(evaluate_changed(state, index, {api}, noon_plus(2)), 1u);
}

}  // namespace
}  // namespace velkin_engine
