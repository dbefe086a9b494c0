/*
 * Tests the incident module. transition_allowed and transition_incident are checked against the
 * full table of moves, along with the timeline entry and timestamps each move records.
 * open_incident_if_needed opens an incident, as shown by the severity, title and summary cases, or
 * returns an empty optional for statuses that do not warrant one. An incident or component absent
 * from the document comes back as an error whose message names the id.
 */
#include "velkin_engine/incidents.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velkin_engine {
namespace {

using namespace testing;
using S = IncidentStatus;

// Indices cast to the enum in the order open, acknowledged, investigating, mitigating, monitoring,
// resolved, cancelled. No status moves to itself or back to Open, and Acknowledged is reachable
// only from Open. Mitigating and monitoring can go back to investigating, and resolved and
// cancelled allow no move at all.
TEST(IncidentLifecycleTest, WholeTransitionTable) {
  // Rows: from; columns: to, in position order.
  const char* table[7] = {
      "-YYYYYY",  // open
      "--YYYYY",  // acknowledged
      "---YYYY",  // investigating
      "--Y-YYY",  // mitigating
      "--YY-YY",  // monitoring
      "-------",  // resolved
      "-------",  // cancelled
  };
  for (int from = 0; from < 7; ++from) {
    for (int to = 0; to < 7; ++to) {
      const auto f = static_cast<S>(from);
      const auto t = static_cast<S>(to);
      SCOPED_TRACE(::testing::Message() << to_text(f) << " -> " << to_text(t));
      VigilState state;
      Incident incident;
      incident.incident_id = IncidentId::new_id();
      incident.status = f;
      // The timeline starts with the single Open -> Open entry that opening records.
      incident.timeline = {TimelineEntry{kNoon, S::Open, S::Open}};
      state.incidents[incident.incident_id] = incident;
      const bool allowed = table[from][to] == 'Y';
      EXPECT_EQ(transition_allowed(f, t), allowed);
      auto result = transition_incident(state, incident.incident_id, t, noon_plus(60));
      const Incident& after = state.incidents[incident.incident_id];
      if (allowed) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(after.status, t);
        // An allowed move appends {time, from, to}. Starting from neither timestamp set, only
        // Acknowledged sets acknowledged_at, and only Resolved or Cancelled set resolved_at.
        EXPECT_EQ(after.timeline.back(), (TimelineEntry{noon_plus(60), f, t}));
        EXPECT_EQ(after.acknowledged_at.has_value(), t == S::Acknowledged);
        EXPECT_EQ(after.resolved_at.has_value(), t == S::Resolved || t == S::Cancelled);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), VigilError(InvalidTransition{f, t}));
        // A refused move leaves the whole incident unchanged, timeline included.
        EXPECT_EQ(after, incident);
      }
    }
  }
  EXPECT_EQ(VigilError(InvalidTransition{S::Resolved, S::Investigating}).message(),
            "invalid incident transition Resolved -> Investigating");
}

TEST(IncidentLifecycleTest, TimelineRecordsEveryMoveInOrder) {
  VigilState state;
  const ComponentId id = add_component(state, ComponentStatus::Degraded);
  // The result is an expected holding an optional id, hence the double dereference.
  const IncidentId incident = **open_incident_if_needed(state, id, kNoon);
  ASSERT_TRUE(transition_incident(state, incident, S::Acknowledged, noon_plus(1)));
  ASSERT_TRUE(transition_incident(state, incident, S::Monitoring, noon_plus(2)));
  ASSERT_TRUE(transition_incident(state, incident, S::Investigating, noon_plus(3)));
  // Investigating -> Acknowledged is refused and adds no timeline entry.
  EXPECT_FALSE(transition_incident(state, incident, S::Acknowledged, noon_plus(4)));
  const Incident& i = state.incidents[incident];
  EXPECT_EQ(i.timeline, (std::vector<TimelineEntry>{{kNoon, S::Open, S::Open},
                                                    {noon_plus(1), S::Open, S::Acknowledged},
                                                    {noon_plus(2), S::Acknowledged, S::Monitoring},
                                                    {noon_plus(3), S::Monitoring, S::Investigating}}));
  EXPECT_EQ(i.acknowledged_at, noon_plus(1));
  const IncidentId unknown = IncidentId::new_id();
  EXPECT_EQ(transition_incident(state, unknown, S::Resolved, kNoon).error().message(),
            "unknown incident " + unknown.to_string());
}

// Severity follows the component's status: Degraded gives Minor, PartialOutage gives Major and
// MajorOutage gives Critical. The title is "<name> is <label>".
TEST(IncidentOpeningTest, SeverityTitleAndSummaryFollowTheStatus) {
  const struct {
    ComponentStatus status;
    IncidentSeverity severity;
    const char* label;
  } cases[] = {{ComponentStatus::Degraded, IncidentSeverity::Minor, "Degraded"},
               {ComponentStatus::PartialOutage, IncidentSeverity::Major, "PartialOutage"},
               {ComponentStatus::MajorOutage, IncidentSeverity::Critical, "MajorOutage"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    VigilState state;
    const ComponentId id = add_component(state, c.status, {}, "api");
    auto opened = open_incident_if_needed(state, id, kNoon);
    ASSERT_TRUE(opened.has_value() && opened->has_value());
    const Incident& i = state.incidents.at(**opened);
    EXPECT_EQ(i.incident_id, **opened);
    EXPECT_EQ(i.tenant_id, state.components[id].tenant_id);
    EXPECT_EQ(i.title, std::string("api is ") + c.label);
    EXPECT_EQ(i.summary_redacted, std::string("component entered ") + c.label);
    EXPECT_EQ(i.severity, c.severity);
    EXPECT_EQ(i.status, S::Open);
    EXPECT_EQ(i.affected_components, std::set{id});
    EXPECT_EQ(i.started_at, kNoon);
    EXPECT_FALSE(i.acknowledged_at || i.resolved_at);
    EXPECT_EQ(i.timeline, (std::vector<TimelineEntry>{{kNoon, S::Open, S::Open}}));
  }
}

// No incident opens for an Operational component leaning on a Degraded dependency, one inside a
// window, or an Unknown or Disabled one. orphaned is stored Operational, but its missing
// dependency degrades it in effect, so it opens with Minor severity.
TEST(IncidentOpeningTest, OnlyAlertableComponentsWithoutAnOpenIncident) {
  VigilState state;
  const ComponentId healthy = add_component(state, ComponentStatus::Operational);
  const ComponentId degraded_dependency = add_component(state, ComponentStatus::Degraded);
  const ComponentId leaning = add_component(state, ComponentStatus::Operational, {degraded_dependency});
  const ComponentId orphaned = add_component(state, ComponentStatus::Operational, {ComponentId::new_id()});
  const ComponentId in_window = add_component(state, ComponentStatus::MajorOutage);
  add_window(state, {in_window}, kNoon, noon_plus(60));
  for (const ComponentId& id : {healthy, leaning, in_window,
                                add_component(state, ComponentStatus::Unknown),
                                add_component(state, ComponentStatus::Disabled)}) {
    EXPECT_EQ(open_incident_if_needed(state, id, kNoon).value(), std::nullopt);
  }
  const auto first = open_incident_if_needed(state, orphaned, kNoon).value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(state.incidents.at(*first).severity, IncidentSeverity::Minor);

  // One open incident per component; another component's incident does not count.
  EXPECT_TRUE(open_incident_if_needed(state, degraded_dependency, kNoon).value().has_value());
  // An incident in Monitoring still blocks a second one for the same component. Once it is
  // Cancelled, a new one may open.
  ASSERT_TRUE(transition_incident(state, *first, S::Monitoring, kNoon));
  EXPECT_EQ(open_incident_if_needed(state, orphaned, kNoon).value(), std::nullopt);
  ASSERT_TRUE(transition_incident(state, *first, S::Cancelled, kNoon));
  EXPECT_TRUE(open_incident_if_needed(state, orphaned, kNoon).value().has_value());

  const ComponentId unknown = ComponentId::new_id();
  // A component absent from the document is an error, not an empty optional.
  EXPECT_EQ(open_incident_if_needed(state, unknown, kNoon).error(),
            VigilError(UnknownComponent{unknown}));
}

}  // namespace
}  // namespace velkin_engine
