/*
 * Tests apply_fleet, which brings a VigilState and its FleetDetails in line with a parsed fleet
 * file and returns a FleetPlan of what was added, changed, left, removed and which cycles
 * appeared. The fixture keeps state and details across calls, so each test applies several files
 * in turn to one store. The tests cover idempotence, matching by id (renames, rules known by
 * trigger and order), pruning of omitted components, refusing a name held by another component,
 * and a round trip through fleet_of and fleet_text that must change nothing.
 */
#include "velkin_fleet_file/apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velkin_fleet_file {
namespace {

using namespace velkin_contracts;

// A fixed instant, so every apply in these tests sees the same time.
const Timestamp kNow = Timestamp::from_unix_seconds(1797242400);

// On a parse failure the test is marked failed and an empty fleet is returned, so the caller goes
// on instead of dereferencing an error.
DeclaredFleet fleet(const std::string& text) {
  auto parsed = parse_fleet(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : DeclaredFleet{};
}

// Finds the first component with that name; the state is keyed by id, so this is a linear search
// over all components.
const VigilComponent& by_name(const VigilState& state, const std::string& name) {
  const auto it = std::find_if(state.components.begin(), state.components.end(),
                               [&](const auto& entry) { return entry.second.name == name; });
  EXPECT_NE(it, state.components.end()) << name;
  return it->second;
}

// orders-api depends on orders-db by name. Only orders-db gives a source and a kind; only
// orders-api gives labels and a rule.
const char* const kShop = R"(components:
  - name: orders-api
    depends_on: [orders-db]
    labels: {team: payments}
    rules: [{trigger: partial_outage, severity: critical, cooldown: 1m}]
  - name: orders-db
    kind: database
    source: {interval: 5m, grace: 1m}
    owner: dba@example.org
    slo: 99.9
)";

struct Fleet : ::testing::Test {
  VigilState state;
  FleetDetails details;
  // A failed plan is reported and replaced by an empty FleetPlan so the test can continue its
  // checks.
  FleetPlan apply(const std::string& text, bool prune = false) {
    auto plan = apply_fleet(state, details, fleet(text), prune, kNow);
    EXPECT_TRUE(plan) << plan.error();
    return plan ? *plan : FleetPlan{};
  }
};

// Besides the added components, this checks the values filled in where the file is silent: a
// component with no source block gets a 60s interval and 30s grace, while orders-db's 5m and 1m
// become 300 and 60.
TEST_F(Fleet, AnEmptyStateTakesTheFileAndASecondApplyChangesNothing) {
  const FleetPlan first = apply(kShop);
  EXPECT_EQ(first.added.size(), 2u);
  EXPECT_TRUE(first.state_changed);
  const VigilComponent& api = by_name(state, "orders-api");
  const VigilComponent& db = by_name(state, "orders-db");
  EXPECT_EQ(api.dependencies, std::set<ComponentId>{db.component_id});
  EXPECT_EQ(db.component_type, ComponentType::Database);
  for (const auto& [id, source] : state.sources) {
    const bool of_db = source.component_id == db.component_id;
    EXPECT_EQ(source.expected_interval_seconds, of_db ? 300 : 60);
    EXPECT_EQ(source.grace_period_seconds, of_db ? 60 : 30);
  }
  ASSERT_EQ(state.rules.size(), 1u);
  EXPECT_EQ(state.rules[0].component_id, api.component_id);
  EXPECT_EQ(state.rules[0].trigger_at, ComponentStatus::PartialOutage);
  EXPECT_EQ(state.rules[0].severity, IncidentSeverity::Critical);
  EXPECT_EQ(state.rules[0].cooldown_seconds, 60);
  EXPECT_EQ(details.at(api.component_id).labels.at("team"), "payments");
  EXPECT_EQ(details.at(db.component_id).slo, 99.9);

  // Copies taken so the second apply can be shown to leave both the state and the details exactly
  // as they were.
  const VigilState before = state;
  const FleetDetails details_before = details;
  const FleetPlan second = apply(kShop);
  EXPECT_TRUE(second.empty());
  EXPECT_FALSE(second.state_changed);
  EXPECT_EQ(state, before);
  EXPECT_EQ(details, details_before);
}

// Giving an id makes the entry mean that component, so a new name is a rename. A rule is matched
// by its trigger, so the partial_outage rule keeps its rule_id and only its severity changes. A
// rule giving only its trigger takes major severity and a 300s cooldown, as the expected phrase
// shows.
TEST_F(Fleet, AnIdMakesANewNameARenameAndARuleIsKnownByItsTrigger) {
  apply(kShop);
  const ComponentId id = by_name(state, "orders-api").component_id;
  const RuleId rule = state.rules[0].rule_id;
  const FleetPlan plan = apply("components:\n  - name: checkout-api\n    id: " + id.to_string() +
                               "\n    rules: [{trigger: partial_outage, severity: minor, cooldown: 1m}, {trigger: degraded}]\n"
                               "  - name: orders-db\n");
  ASSERT_EQ(plan.changed.size(), 1u);
  EXPECT_EQ(plan.changed[0].id, id);
  EXPECT_EQ(plan.changed[0].phrases,
            (std::vector<std::string>{"renamed from orders-api", "rule at partial_outage: minor, cooldown 60s (was critical, cooldown 60s)",
                                      "rule at degraded added (major, cooldown 300s)"}));
  EXPECT_EQ(state.components.at(id).name, "checkout-api");
  ASSERT_EQ(state.rules.size(), 2u);
  EXPECT_EQ(state.rules[0].rule_id, rule);  // the same rule, changed
  // Left out, the dependencies, labels and rules stay; given empty, they go.
  EXPECT_EQ(state.components.at(id).dependencies.size(), 1u);
  // Empty lists and an empty label map clear what they name; with no labels left, and no other
  // detail given, the component's details entry is dropped.
  apply("components:\n  - {name: checkout-api, depends_on: [], labels: {}, rules: []}\n  - name: orders-db\n");
  EXPECT_TRUE(state.components.at(id).dependencies.empty());
  EXPECT_TRUE(state.rules.empty());
  EXPECT_FALSE(details.contains(id));
}

// Without prune, a component the file omits is only listed in plan.left and the plan counts as
// empty. With prune it is removed, along with its details and the dependencies on it.
TEST_F(Fleet, ComponentsTheFileLeavesOutStayUnlessPruned) {
  apply(kShop);
  const ComponentId db = by_name(state, "orders-db").component_id;
  const FleetPlan left = apply("components:\n  - name: orders-api\n");
  EXPECT_TRUE(left.empty());
  ASSERT_EQ(left.left.size(), 1u);
  EXPECT_EQ(left.left[0].id, db);
  EXPECT_TRUE(state.components.contains(db));

  const FleetPlan pruned = apply("components:\n  - name: orders-api\n", true);
  ASSERT_EQ(pruned.removed.size(), 1u);
  EXPECT_FALSE(state.components.contains(db));
  EXPECT_FALSE(details.contains(db));
  EXPECT_TRUE(by_name(state, "orders-api").dependencies.empty());  // as rm --force leaves it
}

// The file gives orders-db a new id, so that name would belong to a second component while the
// existing orders-db is only left. This is refused, with a message naming the holder's id.
TEST_F(Fleet, RefusesANameThatAComponentItLeavesHolds) {
  apply(kShop);
  const ComponentId db = by_name(state, "orders-db").component_id;
  // A new id for the name orders-db: the component of that name is another one.
  auto plan = apply_fleet(state, details, fleet("components:\n  - {name: orders-db, id: 67e55044-10b1-426f-9247-bb680e5fe0c8}\n"),
                          false, kNow);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "the file names 'orders-db', the name of " + db.to_string() +
                              ", which it does not mean: give that component's id, or --prune removes it");
  // Pruned, the old one goes and the new one takes its name with the id given.
  VigilState pruned_state = state;
  FleetDetails pruned_details = details;
  // With prune, both old components go, since neither is named by its id in this file; that is why
  // removed holds 2, and the new id then takes the name.
  auto pruned = apply_fleet(pruned_state, pruned_details,
                            fleet("components:\n  - {name: orders-db, id: 67e55044-10b1-426f-9247-bb680e5fe0c8}\n"), true, kNow);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_TRUE(pruned_state.components.contains(*ComponentId::from_str("67e55044-10b1-426f-9247-bb680e5fe0c8")));
  EXPECT_EQ(pruned->removed.size(), 2u);
}

// Only a cycle that a newly added dependency closes is reported. Reapplying the same file reports
// none; applying it to an empty state reports "a -> b -> a" once.
TEST_F(Fleet, SaysACycleANewDependencyCloses) {
  apply("components:\n  - {name: a, depends_on: [b]}\n  - {name: b, depends_on: [a]}\n");
  const FleetPlan plan = apply("components:\n  - {name: a, depends_on: [b]}\n  - {name: b, depends_on: [a]}\n");
  EXPECT_TRUE(plan.cycles.empty());  // nothing new
  state = {};
  const FleetPlan first = apply("components:\n  - {name: a, depends_on: [b]}\n  - {name: b, depends_on: [a]}\n");
  EXPECT_EQ(first.cycles, std::vector<std::string>{"a -> b -> a"});
}

TEST_F(Fleet, TheFleetFileOfAStateChangesNothingWhenApplied) {
  apply(kShop);
  apply("components:\n  - name: orders-api\n    rules: [{trigger: degraded, enabled: false}, {trigger: major_outage, cooldown: 0s}, {trigger: degraded, severity: minor}]\n"
        "    display_name: Orders\n    description: \"Takes orders: all of them\"\n");
  // Three rules are kept, two of them with trigger degraded; rules of one trigger are matched by
  // their order in the list.
  EXPECT_EQ(state.rules.size(), 3u);  // two of one trigger, known by their order
  // Two of one name, each with its id; a dependency on one of them by its id.
  apply("components:\n  - {name: twin, id: 67e55044-10b1-426f-9247-bb680e5fe0c8}\n"
        "  - {name: twin, id: 77e55044-10b1-426f-9247-bb680e5fe0c8}\n"
        "  - {name: orders-db, depends_on: [77e55044-10b1-426f-9247-bb680e5fe0c8]}\n");
  EXPECT_EQ(by_name(state, "orders-db").dependencies,
            std::set<ComponentId>{*ComponentId::from_str("77e55044-10b1-426f-9247-bb680e5fe0c8")});
  // fleet_of reads the state and details back as a fleet, and fleet_text writes it. Applying that
  // text with prune must be a no-op, or the printed file loses or alters something.
  const std::string text = fleet_text(fleet_of(state, details));
  const VigilState before = state;
  const FleetDetails details_before = details;
  const FleetPlan plan = apply(text, true);
  EXPECT_TRUE(plan.empty()) << text;
  EXPECT_EQ(state, before);
  EXPECT_EQ(details, details_before);
  // Into an empty state, it makes the same fleet with the same ids.
  VigilState fresh;
  FleetDetails fresh_details;
  // Because the text carries every id, applying it to an empty state recreates the same fleet, and
  // printing it again gives the identical text.
  ASSERT_TRUE(apply_fleet(fresh, fresh_details, fleet(text), false, kNow));
  EXPECT_EQ(fleet_text(fleet_of(fresh, fresh_details)), text);
}

}  // namespace
}  // namespace velkin_fleet_file
