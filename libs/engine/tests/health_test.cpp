/*
 * Tests the health module against hand-built documents anchored at kNoon. apply_freshness turns
 * components with an overdue source Unknown and stamps updated_at. effective_status and the
 * EffectiveStatus view layer maintenance windows and dependency degradation over stored statuses.
 * statuses_at previews the freshness pass without changing the document, and StatusLookup
 * reproduces that view one component at a time. Two randomized tests with fixed seeds compare the
 * view and the lookup against references computed in the test: a literal reading of the rule, and
 * statuses_at.
 */
#include "velkin_engine/health.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "engine_fixture.hpp"

namespace velkin_engine {
namespace {

using namespace testing;
// These feed the saturation cases, where interval plus grace lies far outside the int64 range.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(FreshnessTest, OverdueSourcesMakeTheirComponentUnknown) {
  // A source stays fresh while the elapsed time is at most interval plus grace. For example, 90 <=
  // 60 + 30 keeps Operational, while 91 turns Unknown. A sighting in the future is fresh. Disabled
  // is never changed, but a stored Maintenance does turn Unknown. A kMin allowance clamps low, so
  // even a sighting 1000 s in the future counts as overdue.
  const struct {
    const char* name;
    std::optional<std::int64_t> seen_before_now;  // absent: never seen
    std::int64_t interval, grace;
    ComponentStatus stored, expected;
  } cases[] = {
      {"90 s is fresh", 90, 60, 30, ComponentStatus::Operational, ComponentStatus::Operational},
      {"91 s is overdue", 91, 60, 30, ComponentStatus::Operational, ComponentStatus::Unknown},
      {"never seen", std::nullopt, kMax, kMax, ComponentStatus::Operational, ComponentStatus::Unknown},
      {"future is fresh", -3600, 60, 30, ComponentStatus::Degraded, ComponentStatus::Degraded},
      {"disabled stays", 1000, 60, 30, ComponentStatus::Disabled, ComponentStatus::Disabled},
      {"maintenance turns unknown", 1000, 60, 30, ComponentStatus::Maintenance, ComponentStatus::Unknown},
      {"huge allowance saturates", 1000, kMax, kMax, ComponentStatus::Operational, ComponentStatus::Operational},
      {"huge negative allowance saturates", -1000, kMin, kMin, ComponentStatus::Operational, ComponentStatus::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VigilState state;
    const ComponentId id = add_component(state, c.stored);
    HeartbeatSource& s = state.sources[source_of(state, id)];
    s.expected_interval_seconds = c.interval;
    s.grace_period_seconds = c.grace;
    if (c.seen_before_now) s.last_seen_at = noon_plus(-*c.seen_before_now);
    state.components[id].updated_at = at("2024-01-01T00:00:00Z");
    apply_freshness(state, kNoon);
    EXPECT_EQ(state.components[id].status, c.expected);
    const bool touched = c.expected == ComponentStatus::Unknown;
    EXPECT_EQ(state.components[id].updated_at, touched ? kNoon : at("2024-01-01T00:00:00Z"));
  }
}

TEST(FreshnessTest, BoundaryAndFractions) {
  // The values 89, 90 and 91 straddle the 90-second allowance. Exactly 90 is still fresh, so the
  // bound is inclusive.
  for (std::int64_t elapsed : {89, 90, 91}) {
    VigilState state;
    const ComponentId id = add_component(state, ComponentStatus::Operational);
    state.sources[source_of(state, id)].last_seen_at = kNoon;
    apply_freshness(state, noon_plus(elapsed));
    EXPECT_EQ(state.components[id].status,
              elapsed <= 90 ? ComponentStatus::Operational : ComponentStatus::Unknown);
    // A component left alone keeps the updated_at of kNoon that the fixture gave it.
    EXPECT_EQ(state.components[id].updated_at, elapsed <= 90 ? kNoon : noon_plus(elapsed));
  }
  // 10:00:00.900 to 10:01:30.100 counts as 90 whole seconds.
  VigilState state;
  const ComponentId id = add_component(state, ComponentStatus::Operational);
  // The real gap here is 89.2 s. Only the whole-second count of 90 matters, and it is still within
  // 60 + 30.
  state.sources[source_of(state, id)].last_seen_at = at("2024-05-01T10:00:00.900Z");
  apply_freshness(state, at("2024-05-01T10:01:30.100Z"));
  EXPECT_EQ(state.components[id].status, ComponentStatus::Operational);
}

TEST(FreshnessTest, EveryPassMovesUpdatedAtAndAnyOverdueSourceCounts) {
  VigilState state;
  const ComponentId id = add_component(state, ComponentStatus::Operational);
  const SourceId fresh = SourceId::new_id();
  // This is a second source on the same component, seen just now. The fixture's own source was
  // never seen, and one overdue source is enough.
  state.sources[fresh] = HeartbeatSource{fresh, id, 60, 30, kNoon, 1};
  apply_freshness(state, noon_plus(10));
  EXPECT_EQ(state.components[id].status, ComponentStatus::Unknown);  // the other source never spoke
  // A later pass over an already Unknown component still moves updated_at to the pass time.
  apply_freshness(state, noon_plus(20));
  EXPECT_EQ(state.components[id].updated_at, noon_plus(20));

  // A source whose component does not exist changes nothing.
  VigilState orphan;
  const SourceId lonely = SourceId::new_id();
  // The source points at a component absent from components. The equality check below catches any
  // entry the pass might create.
  orphan.sources[lonely] = HeartbeatSource{lonely, ComponentId::new_id(), 60, 30, std::nullopt, 0};
  const VigilState before = orphan;
  apply_freshness(orphan, kNoon);
  EXPECT_EQ(orphan, before);
}

// Only disabled and outage are covered. Both window bounds count as inside, and a window beats
// every stored status, Disabled included.
TEST(EffectiveStatusTest, MaintenanceWindowsTakePrecedenceWithInclusiveBounds) {
  VigilState state;
  const ComponentId disabled = add_component(state, ComponentStatus::Disabled);
  const ComponentId outage = add_component(state, ComponentStatus::MajorOutage);
  const ComponentId unlisted = add_component(state, ComponentStatus::Operational);
  add_window(state, {disabled, outage}, at("2024-05-01T10:00:00Z"), at("2024-05-01T11:00:00Z"));
  // The offset case 12:30+02:00 is 10:30Z, inside the window.
  const struct {
    const char* at;
    bool inside;
  } cases[] = {{"2024-05-01T09:59:59Z", false},
               {"2024-05-01T10:00:00Z", true},
               {"2024-05-01T12:30:00+02:00", true},
               {"2024-05-01T11:00:00Z", true},
               {"2024-05-01T11:00:01Z", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const Timestamp t = at(c.at);
    EXPECT_EQ(effective_status(state, disabled, t),
              c.inside ? ComponentStatus::Maintenance : ComponentStatus::Disabled);
    EXPECT_EQ(effective_status(state, outage, t),
              c.inside ? ComponentStatus::Maintenance : ComponentStatus::MajorOutage);
    EXPECT_EQ(effective_status(state, unlisted, t), ComponentStatus::Operational);
  }
  // A window that ends before it starts is never active.
  VigilState inverted;
  const ComponentId id = add_component(inverted, ComponentStatus::Operational);
  // The window ends before it starts, so no instant falls inside it.
  add_window(inverted, {id}, noon_plus(60), kNoon);
  EXPECT_EQ(effective_status(inverted, id, noon_plus(30)), ComponentStatus::Operational);
  // An id absent from the document reads as Unknown.
  EXPECT_EQ(effective_status(inverted, ComponentId::new_id(), kNoon), ComponentStatus::Unknown);
}

TEST(EffectiveStatusTest, FailingDependenciesDegrade) {
  // Marks the cases whose dependency id is never added to the document.
  const std::optional<ComponentStatus> missing;
  const struct {
    ComponentStatus own;
    std::optional<ComponentStatus> dependency;  // absent: the dependency does not exist
    ComponentStatus expected;
  } cases[] = {
      {ComponentStatus::Operational, ComponentStatus::Unknown, ComponentStatus::Degraded},
      {ComponentStatus::Operational, ComponentStatus::PartialOutage, ComponentStatus::Degraded},
      {ComponentStatus::Operational, ComponentStatus::MajorOutage, ComponentStatus::Degraded},
      {ComponentStatus::Operational, missing, ComponentStatus::Degraded},
      {ComponentStatus::Operational, ComponentStatus::Degraded, ComponentStatus::Operational},
      {ComponentStatus::Operational, ComponentStatus::Maintenance, ComponentStatus::Operational},
      {ComponentStatus::Operational, ComponentStatus::Disabled, ComponentStatus::Operational},
      {ComponentStatus::Degraded, ComponentStatus::MajorOutage, ComponentStatus::Degraded},
      {ComponentStatus::PartialOutage, ComponentStatus::MajorOutage, ComponentStatus::PartialOutage},
      {ComponentStatus::Unknown, ComponentStatus::MajorOutage, ComponentStatus::Unknown},
      {ComponentStatus::Disabled, missing, ComponentStatus::Disabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << to_text(c.own) << " <- "
                                      << (c.dependency ? to_text(*c.dependency) : "missing"));
    VigilState state;
    const ComponentId dependency =
        c.dependency ? add_component(state, *c.dependency) : ComponentId::new_id();
    const ComponentId id = add_component(state, c.own, {dependency});
    EXPECT_EQ(effective_status(state, id, kNoon), c.expected);
  }
}

TEST(EffectiveStatusTest, DependenciesReadStoredStatusOnly) {
  VigilState state;
  // A dependency in maintenance with stored major_outage still fails its dependants.
  const ComponentId db = add_component(state, ComponentStatus::MajorOutage);
  add_window(state, {db}, kNoon, noon_plus(60));
  const ComponentId api = add_component(state, ComponentStatus::Operational, {db});
  // The dependency reads as Maintenance itself, yet its stored MajorOutage still fails api.
  EXPECT_EQ(effective_status(state, api, kNoon), ComponentStatus::Degraded);
  // Mutual dependencies are no loop: each reads the other's stored status.
  VigilState cycle;
  const ComponentId a = add_component(cycle, ComponentStatus::Operational);
  const ComponentId b = add_component(cycle, ComponentStatus::Unknown, {a});
  // The cycle is closed only after b exists. a then reads b's stored Unknown and degrades, while b
  // stays Unknown because only Operational and Degraded react to dependencies.
  cycle.components[a].dependencies = {b};
  EXPECT_EQ(effective_status(cycle, a, kNoon), ComponentStatus::Degraded);
  EXPECT_EQ(effective_status(cycle, b, kNoon), ComponentStatus::Unknown);
}

// The rule read literally: a walk through every window for every component.
ComponentStatus by_definition(const VigilState& state, const VigilComponent& c, const Timestamp& at) {
  // The reference checks every window first. It then returns any status other than Operational or
  // Degraded as stored, and finally degrades on the first missing or failing dependency.
  for (const auto& window : state.windows) {
    if (window.active_at(at) && window.affected_components.contains(c.component_id)) {
      return ComponentStatus::Maintenance;
    }
  }
  // For Degraded, the dependency loop cannot change the result, since it returns Degraded either
  // way.
  if (c.status != ComponentStatus::Operational && c.status != ComponentStatus::Degraded) return c.status;
  for (const auto& dependency : c.dependencies) {
    const auto it = state.components.find(dependency);
    if (it == state.components.end() || it->second.status == ComponentStatus::PartialOutage ||
        it->second.status == ComponentStatus::MajorOutage || it->second.status == ComponentStatus::Unknown) {
      return ComponentStatus::Degraded;
    }
  }
  return c.status;
}

TEST(EffectiveStatusTest, TheViewAgreesWithTheRuleReadLiterally) {
  // The fixed seed makes every round reproducible.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    VigilState state;
    std::vector<ComponentId> ids;
    for (int i = 0; i < 60; ++i) {
      std::set<ComponentId> deps;
      // Dependencies point only at earlier components, up to three of them with duplicates
      // collapsing. About one in five components also gets a dependency that does not exist.
      for (int d = 0; d < 3 && !ids.empty(); ++d) deps.insert(ids[random() % ids.size()]);
      if (random() % 5 == 0) deps.insert(ComponentId::new_id());
      // Draws one of the enumerator values 0 to 6 as the stored status.
      ids.push_back(add_component(state, static_cast<ComponentStatus>(random() % 7), deps));
    }
    for (int w = 0; w < 40; ++w) {
      std::set<ComponentId> covered;
      for (int k = 0; k < 4; ++k) covered.insert(ids[random() % ids.size()]);
      // Starts fall within an hour either side of noon. Ends fall 600 s before to 2999 s after the
      // start, so some windows are inverted and some contain kNoon.
      const std::int64_t start = static_cast<std::int64_t>(random() % 7200) - 3600;
      add_window(state, covered, noon_plus(start),
                 noon_plus(start + static_cast<std::int64_t>(random() % 3600) - 600));
    }
    // One view covers the whole document at kNoon. Both overloads of of must match the reference,
    // and an id absent from the document must read as Unknown.
    const EffectiveStatus view(state, kNoon);
    for (const auto& [id, component] : state.components) {
      EXPECT_EQ(view.of(id, component), by_definition(state, component, kNoon));
      EXPECT_EQ(view.of(id), by_definition(state, component, kNoon));
    }
    EXPECT_EQ(view.of(ComponentId::new_id()), ComponentStatus::Unknown);
  }
}

// The read-only view says what the freshness pass would leave, without touching the document:
// a component with a fresh and a silent source is unknown and overdue, its dependent degraded,
// a disabled one stays disabled, a component without a source is never overdue.
TEST(StatusesAtTest, AgreeWithTheFreshnessPassAndLeaveTheDocumentAlone) {
  VigilState state;
  // twin's fixture source was seen just now, but the second source below never was, so twin is
  // overdue and turns Unknown.
  const ComponentId twin = add_component(state, ComponentStatus::Operational, {}, "twin");
  state.sources[source_of(state, twin)].last_seen_at = kNoon;
  const SourceId silent = SourceId::new_id();
  state.sources[silent] = HeartbeatSource{silent, twin, 60, 30, std::nullopt, 0};
  const ComponentId user = add_component(state, ComponentStatus::Operational, {twin}, "user");
  state.sources[source_of(state, user)].last_seen_at = kNoon;
  const ComponentId off = add_component(state, ComponentStatus::Disabled, {}, "off");
  const ComponentId sourceless = add_component(state, ComponentStatus::Degraded, {}, "sourceless");
  // Without any source, a component is never overdue and keeps its Degraded.
  state.sources.erase(source_of(state, sourceless));
  const VigilState before = state;

  const Timestamp at = noon_plus(10);
  // statuses_at must leave the document exactly equal to its copy taken beforehand.
  const EffectiveStatus view = statuses_at(state, at);
  EXPECT_EQ(state, before);
  VigilState applied = state;
  apply_freshness(applied, at);
  // The expected statuses come from the view over the copy that the real freshness pass changed.
  const EffectiveStatus expected(applied, at);
  for (const auto& [id, component] : state.components) {
    SCOPED_TRACE(component.name);
    EXPECT_EQ(view.stored(id, component), applied.components.at(id).status);
    EXPECT_EQ(view.of(id, component), expected.of(id));
  }
  EXPECT_TRUE(view.overdue(twin));
  EXPECT_FALSE(view.overdue(user));
  // Disabled keeps its status, yet its silent source still makes it overdue.
  EXPECT_TRUE(view.overdue(off));
  EXPECT_FALSE(view.overdue(sourceless));
  EXPECT_EQ(view.of(user), ComponentStatus::Degraded);
  // twin is listed because after freshness it reads Unknown, which is a failing status.
  EXPECT_EQ(view.failing_dependencies(state.components.at(user)), std::vector<ComponentId>{twin});
  // overdue_components is expected in ascending id order, hence min then max.
  EXPECT_EQ(overdue_components(state, at), (std::vector<ComponentId>{std::min(twin, off), std::max(twin, off)}));
}

// The lookup one component at a time gives the view's statuses: silent sources, dependencies on
// silent, missing and disabled components, windows.
TEST(StatusLookupTest, AgreesWithTheView) {
  std::mt19937 random(11);
  for (int round = 0; round < 20; ++round) {
    VigilState state;
    std::vector<ComponentId> ids;
    for (int i = 0; i < 60; ++i) {
      std::set<ComponentId> deps;
      // Each component gets up to two dependencies on earlier ones, and about one in seven also
      // gets a missing one.
      for (int d = 0; d < 2 && !ids.empty(); ++d) deps.insert(ids[random() % ids.size()]);
      if (random() % 7 == 0) deps.insert(ComponentId::new_id());
      ids.push_back(add_component(state, static_cast<ComponentStatus>(random() % 7), deps));
      HeartbeatSource& source = state.sources[source_of(state, ids.back())];
      // Three in four sources are seen 0 to 179 s before noon, on both sides of the 90 s
      // allowance. The rest are never seen.
      if (random() % 4 != 0) source.last_seen_at = noon_plus(-static_cast<std::int64_t>(random() % 180));
      // About one in six components lose their only source and are never overdue.
      if (random() % 6 == 0) state.sources.erase(source.source_id);
    }
    for (int w = 0; w < 10; ++w) {
      // Windows start 60 s before noon and end between 60 s before and 59 s after it, so each is
      // either active at kNoon or already over.
      add_window(state, {ids[random() % ids.size()]}, noon_plus(-60), noon_plus(static_cast<std::int64_t>(random() % 120) - 60));
    }
    const EffectiveStatus view = statuses_at(state, kNoon);
    // The lookup takes a SourceIndex built from the same document, so the index is built first.
    const SourceIndex sources(state);
    const StatusLookup lookup(state, sources, kNoon);
    for (const auto& [id, component] : state.components) EXPECT_EQ(lookup.of(id, component), view.of(id, component));
  }
}

}  // namespace
}  // namespace velkin_engine
