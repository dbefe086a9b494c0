/*
 * Tests document edits: removing a component with everything that belongs only to it while keeping
 * history, and finding the dependency path an added edge would close into a cycle. It also covers
 * ending a maintenance window according to whether it is active, to come or over, resetting a
 * source's sequence, and spotting a rule that duplicates an enabled one.
 */
#include "velkin_engine/edits.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_engine/heartbeat.hpp"
#include "velkin_engine/incidents.hpp"

namespace velkin_engine {
namespace {

using namespace testing;

TEST(RemoveComponentTest, TakesWhatIsItsAndKeepsHistory) {
  VigilState s;
  const ComponentId db = add_component(s, ComponentStatus::MajorOutage, {}, "db");
  const ComponentId api = add_component(s, ComponentStatus::Operational, {db}, "api");
  const ComponentId web = add_component(s, ComponentStatus::Operational, {db, api}, "web");
  s.metadata_allowlist[source_of(s, db)] = {"queue_depth"};
  // An open incident on db, opened before the removal; the resolved copy made below must survive
  // untouched.
  const IncidentId open = *open_incident_if_needed(s, db, noon_plus(-30)).value();
  add_rule(s, db);
  add_rule(s, api);
  add_window(s, {db}, noon_plus(-60), noon_plus(60));         // active: history
  add_window(s, {db}, noon_plus(3600), noon_plus(7200));      // to come, only db: dropped
  add_window(s, {db, api}, noon_plus(3600), noon_plus(7200)); // to come: loses db
  Incident over = s.incidents.at(open);
  over.incident_id = IncidentId::new_id();
  over.status = IncidentStatus::Resolved;
  s.incidents.emplace(over.incident_id, over);
  s.alerts.push_back(AlertEvent{AlertId::new_id(), s.rules[0].rule_id, db, ComponentStatus::MajorOutage,
                                IncidentSeverity::Major, noon_plus(-10), KeldeskNotification{}, false});

  // Counts: db's one source, db's one rule, and two windows to come, one dropped and one trimmed;
  // the active window stays as history and is not counted.
  const Removal removal = remove_component(s, db, kNoon);
  EXPECT_EQ(removal.sources, 1u);
  EXPECT_EQ(removal.rules, 1u);
  EXPECT_EQ(removal.windows, 2u);
  EXPECT_EQ(removal.cancelled, std::vector<IncidentId>{open});
  // Dependents come back in ascending id order, whichever of api and web has the lower id.
  EXPECT_EQ(removal.dependents, (std::vector<ComponentId>{std::min(api, web), std::max(api, web)}));

  EXPECT_FALSE(s.components.contains(db));
  // Every dependency edge to db goes, so api is left with none and web with api only.
  EXPECT_TRUE(s.components.at(api).dependencies.empty());
  EXPECT_EQ(s.components.at(web).dependencies, std::set<ComponentId>{api});
  EXPECT_EQ(s.sources.size(), 2u);
  // The allowlist entry of db's source goes with the source.
  EXPECT_TRUE(s.metadata_allowlist.empty());
  ASSERT_EQ(s.rules.size(), 1u);
  EXPECT_EQ(s.rules[0].component_id, api);
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.windows[0].affected_components, std::set<ComponentId>{db});
  EXPECT_EQ(s.windows[1].affected_components, std::set<ComponentId>{api});
  const Incident& cancelled = s.incidents.at(open);
  // The open incident is cancelled through a timeline step, stamped at the removal time.
  EXPECT_EQ(cancelled.status, IncidentStatus::Cancelled);
  EXPECT_EQ(cancelled.resolved_at, kNoon);
  EXPECT_EQ(cancelled.timeline.back(), (TimelineEntry{kNoon, IncidentStatus::Open, IncidentStatus::Cancelled}));
  EXPECT_EQ(s.incidents.at(over.incident_id), over);
  // Alert events are history and stay.
  EXPECT_EQ(s.alerts.size(), 1u);
  // Nobody is degraded by a dependency that is gone.
  EXPECT_EQ(effective_status(s, api, kNoon), ComponentStatus::Operational);
}

TEST(DependencyPathTest, FindsTheWayThatAnAddedDependencyWouldCloseIntoACycle) {
  VigilState s;
  const ComponentId c = add_component(s, ComponentStatus::Operational, {}, "c");
  const ComponentId b = add_component(s, ComponentStatus::Operational, {c}, "b");
  // The dangling id among a's dependencies is ignored by the search.
  const ComponentId a = add_component(s, ComponentStatus::Operational, {b, ComponentId::new_id()}, "a");
  EXPECT_EQ(dependency_path(s, a, c), (std::vector<ComponentId>{a, b, c}));  // c -> a closes c a b c
  // A component reaches itself by the one-element path.
  EXPECT_EQ(dependency_path(s, a, a), std::vector<ComponentId>{a});
  EXPECT_TRUE(dependency_path(s, c, a).empty());  // a -> c makes no cycle
}

TEST(EndWindowTest, AnActiveWindowEndsASecondAgoOneToComeGoesAndOneOverStays) {
  VigilState s;
  const ComponentId api = add_component(s, ComponentStatus::Operational);
  plan_window(s, {api}, noon_plus(-60), noon_plus(60), "active");
  plan_window(s, {api}, noon_plus(60), noon_plus(120), "to come");
  plan_window(s, {api}, noon_plus(-120), noon_plus(-60), "over");
  const VigilState before = s;
  EXPECT_EQ(effective_status(s, api, kNoon), ComponentStatus::Maintenance);
  // Ending an active window moves its end to one second before now, so it no longer covers now.
  EXPECT_EQ(end_window(s, 0, kNoon), WindowEnd::Ended);
  EXPECT_EQ(s.windows[0].ends_at, noon_plus(-1));
  EXPECT_EQ(effective_status(s, api, kNoon), ComponentStatus::Operational);
  // A window to come is removed outright, shifting the one after it down to index 1.
  EXPECT_EQ(end_window(s, 1, kNoon), WindowEnd::Cancelled);
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.windows[1], before.windows[2]);
  // A window already over is left as it was.
  EXPECT_EQ(end_window(s, 1, kNoon), WindowEnd::Over);
  EXPECT_EQ(s.windows[1], before.windows[2]);
}

TEST(ResetSequenceTest, ASenderMayStartAgainFromZeroOrAfterTheGivenNumber) {
  VigilState s;
  const ComponentId api = add_component(s, ComponentStatus::Operational);
  const SourceId source = source_of(s, api);
  auto beat = [&](std::uint64_t sequence) {
    return heartbeat(s, HeartbeatEvent{api, source, sequence, ComponentStatus::Operational, {}, kNoon}).has_value();
  };
  // UINT64_MAX is accepted; after it 0 is stale, since no sequence lies above it.
  ASSERT_TRUE(beat(UINT64_MAX));
  EXPECT_FALSE(beat(0));
  // Resetting to 41 keeps last_seen_at, so 41 is still stale and 42 is the next accepted.
  reset_sequence(s.sources.at(source), 41);
  EXPECT_EQ(s.sources.at(source).last_seen_at, kNoon);
  EXPECT_FALSE(beat(41));
  EXPECT_TRUE(beat(42));
  reset_sequence(s.sources.at(source), std::nullopt);
  // Resetting with no number restores the source as the fixture made it, with no last beat and
  // sequence 0, so 0 is accepted as a first beat.
  EXPECT_EQ(s.sources.at(source), (HeartbeatSource{source, api, 60, 30, std::nullopt, 0}));
  EXPECT_TRUE(beat(0));
}

TEST(DuplicateRuleTest, SameComponentTriggerAndTargetOfAnEnabledRule) {
  VigilState s;
  const ComponentId api = add_component(s, ComponentStatus::Operational);
  const ComponentId db = add_component(s, ComponentStatus::Operational);
  s.rules.push_back(new_rule(api));
  AlertRule rule = new_rule(api);
  // Same component and target as an enabled rule.
  EXPECT_TRUE(duplicates_enabled_rule(s.rules, rule));
  EXPECT_FALSE(duplicates_enabled_rule(s.rules, s.rules[0]));  // not of itself
  rule.trigger_at = ComponentStatus::Operational;  // fires where degraded does
  EXPECT_TRUE(duplicates_enabled_rule(s.rules, rule));
  rule.trigger_at = ComponentStatus::MajorOutage;
  // A MajorOutage trigger does not count as a duplicate of it.
  EXPECT_FALSE(duplicates_enabled_rule(s.rules, rule));
  EXPECT_FALSE(duplicates_enabled_rule(s.rules, new_rule(db)));
  AlertRule elsewhere = new_rule(api);
  elsewhere.target = QuillonTask{"t"};
  // A different target is not a duplicate.
  EXPECT_FALSE(duplicates_enabled_rule(s.rules, elsewhere));
  s.rules[0].enabled = false;
  // A disabled rule is never matched.
  EXPECT_FALSE(duplicates_enabled_rule(s.rules, new_rule(api)));
}

}  // namespace
}  // namespace velkin_engine
