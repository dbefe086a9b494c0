/*
 * Tests which components a mute covers at a given instant, and how mutes round-trip through JSON.
 * The first test builds three components, gives two of them labels, and compares the covered
 * component names for each combination of matchers and for a single-component mute. The second
 * writes a mute, reads it back, and then reads an older-form object.
 */
#include "velkin_contracts/mutes.hpp"

#include <gtest/gtest.h>

namespace velkin_contracts {
namespace {

// A fixed instant used as each mute's start. The checks are offsets from it.
const Timestamp kNoon = Timestamp::from_unix_seconds(1797249600);

// Only the id, name and type are set; every other field keeps its default.
VigilComponent component(const char* id, const char* name, ComponentType kind) {
  VigilComponent c;
  c.component_id = *ComponentId::from_str(id);
  c.name = name;
  c.component_type = kind;
  return c;
}

// What a mute covers: its one component, or every component matching all it gives.
TEST(MutesTest, AMuteCoversWhatItsMatchersAllMatch) {
  VigilState state;
  for (const VigilComponent& c : {component("d0000000-0000-4000-8000-000000000001", "orders-db", ComponentType::Database),
                                  component("a0000000-0000-4000-8000-000000000002", "orders-api", ComponentType::Api),
                                  component("b0000000-0000-4000-8000-000000000003", "billing-db", ComponentType::Database)}) {
    state.components[c.component_id] = c;
  }
  // orders-api gets no details entry, so no label matcher can cover it.
  FleetDetails details;
  details[*ComponentId::from_str("d0000000-0000-4000-8000-000000000001")].labels = {{"team", "dba"}};
  details[*ComponentId::from_str("b0000000-0000-4000-8000-000000000003")].labels = {{"team", "dba"}, {"env", "prod"}};
  // Joins the covered names with spaces in the order muted_at returns the ids.
  const auto names = [&](const Mute& m) {
    std::string out;
    for (const ComponentId& id : muted_at({m}, state, details, kNoon)) out += (out.empty() ? "" : " ") + state.components.at(id).name;
    return out;
  };
  Mute m;
  m.from = kNoon;
  m.until = kNoon.saturating_add_seconds(60);
  // Each case sets a name pattern, an optional kind and labels. Every matcher that is given must
  // hold, while an empty name, an absent kind or empty labels add no condition.
  const struct {
    std::string name;
    std::optional<ComponentType> kind;
    std::map<std::string, std::string> labels;
    const char* covers;
  } cases[] = {
      {"orders-*", {}, {}, "orders-api orders-db"},  // in id order
      {"*-db", ComponentType::Database, {}, "billing-db orders-db"},
      {"", ComponentType::Database, {{"env", "prod"}}, "billing-db"},
      {"", {}, {{"team", "dba"}}, "billing-db orders-db"},
      {"orders-*", ComponentType::Queue, {}, ""},
      {"", {}, {{"team", "payments"}}, ""},
  };
  for (const auto& c : cases) {
    m.name = c.name;
    m.kind = c.kind;
    m.labels = c.labels;
    EXPECT_EQ(names(m), c.covers) << c.name;
  }
  // Resetting clears the matchers, so only the component field decides coverage.
  m = Mute{};
  m.component = *ComponentId::from_str("a0000000-0000-4000-8000-000000000002");
  m.from = kNoon;
  m.until = kNoon.saturating_add_seconds(60);
  EXPECT_EQ(names(m), "orders-api");
  // The start is inclusive and the end exclusive: the instant at until and one second before from
  // both cover nothing.
  EXPECT_TRUE(muted_at({m}, state, details, kNoon.saturating_add_seconds(60)).empty());  // ended
  EXPECT_TRUE(muted_at({m}, state, details, kNoon.saturating_add_seconds(-1)).empty());  // not begun
}

TEST(MutesTest, AMuteReadsBackAsWritten) {
  Mute m;
  m.id = brask_contracts::ids::Uuid::new_v4();
  m.name = "db-*";
  m.kind = ComponentType::Database;
  m.labels = {{"team", "dba"}};
  m.from = kNoon;
  m.until = kNoon.saturating_add_seconds(7200);
  m.comment = "failover \"tonight\"";
  m.by = "ana";
  // The comment contains quotes, so equality after the round trip also checks escaping.
  const std::string text = brask_contracts::json::to_compact(brask_contracts::json::Value(mute_json(m)));
  brask_contracts::json::Reader reader(text);
  const auto back = read_mute(reader);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, m);
  // An older file's mute (a component, no "by") and a later version's member.
  brask_contracts::json::Reader older(
      R"({"comment":"","component":"d0000000-0000-4000-8000-000000000001","from":"2026-12-13T20:00:00Z","future":[1],)"
      R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","until":"2026-12-13T22:00:00Z"})");
  // The unknown member is skipped and the missing "by" becomes empty, so both newer and older
  // objects still load.
  const auto old = read_mute(older);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->component->to_string(), "d0000000-0000-4000-8000-000000000001");
  EXPECT_EQ(old->by, "");
}

}  // namespace
}  // namespace velkin_contracts
