/*
 * Tests parse_fleet, which reads a fleet file's text into a DeclaredFleet, and fleet_text, which
 * writes one back. One test checks that each part is read and that parts not given stay unset.
 * Another feeds malformed files and checks that each error message and its line and column appear.
 * The last checks that awkward names and values written by fleet_text read back as the same
 * components.
 */
#include "velkin_fleet_file/declared_fleet.hpp"

#include <gtest/gtest.h>

namespace velkin_fleet_file {
namespace {

using velkin_contracts::ComponentStatus;
using velkin_contracts::ComponentType;

// Values are read into their units and variants: 2m becomes 120 and 1h becomes 3600. "99.9%"
// becomes 99.9, and the spelling "Major outage" is accepted for the major outage variant. An owner
// key with no value is kept as an empty string, not as absent.
TEST(DeclaredFleet, ReadsEveryPartAndLeavesOutWhatIsNotGiven) {
  const auto fleet = parse_fleet(R"(components:
  - name: orders-db
    id: 67e55044-10b1-426f-9247-bb680e5fe0c8
    kind: database
    source: {interval: 2m, grace: 0s}
    labels: {team: payments, env: prod}
    owner: dba@example.org
    slo: 99.9%
    rules:
      - {trigger: Major outage, severity: critical, cooldown: 1h, enabled: false}
  - name: orders-api
    depends_on: [orders-db]
    owner:
)");
  ASSERT_TRUE(fleet) << fleet.error();
  ASSERT_EQ(fleet->components.size(), 2u);
  const DeclaredComponent& db = fleet->components[0];
  EXPECT_EQ(db.id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(db.kind, ComponentType::Database);
  EXPECT_EQ(db.source, (DeclaredSource{120, 0}));
  EXPECT_EQ(db.labels->at("team"), "payments");
  EXPECT_EQ(*db.slo, 99.9);
  EXPECT_EQ(*db.rules, (std::vector<DeclaredRule>{{ComponentStatus::MajorOutage, velkin_contracts::IncidentSeverity::Critical, 3600, false}}));
  const DeclaredComponent& api = fleet->components[1];
  // The component's line is 1-based from the text's first line, "components:"; the orders-api list
  // item is the 11th line.
  EXPECT_EQ(api.line, 11u);
  EXPECT_FALSE(api.kind || api.source || api.rules || api.labels || api.slo || api.id);
  EXPECT_EQ(*api.depends_on, std::vector<std::string>{"orders-db"});
  EXPECT_EQ(api.owner, std::string());  // given empty: none
}

TEST(DeclaredFleet, RefusesWithLineAndColumn) {
  // Each case pairs a file with a substring its error must contain. Columns are 1-based: in "
  // depends_on: [b]" the b sits after 17 characters, at column 18.
  const std::pair<const char*, const char*> cases[] = {
      {"components:\n  - name: a\n    colour: red\n", "unknown key 'colour' in a component (one of "},
      {"components:\n  - name: a\n    kind: api\n    kind: worker\n", "the key 'kind' is given twice at line 4 column 5"},
      {"components:\n  - name: a\n    depends_on: [b]\n", "no component of the file is named 'b' at line 3 column 18"},
      {"components:\n  - name: a\n    depends_on: [a]\n", "'a' cannot depend on itself at line 3 column 18"},
      {"components:\n  - name: a\n  - name: a\n",
       "the name 'a' is given twice (first at line 2): two components of one name each need their id at line 3 column 11"},
      {"components:\n  - {name: a, id: 67e55044-10b1-426f-9247-bb680e5fe0c8}\n  - {name: a, id: 77e55044-10b1-426f-9247-bb680e5fe0c8}\n"
       "  - {name: b, depends_on: [a]}\n",
       "'a' names 2 components of the file: give the one meant by its id at line 4 column 28"},
      {"components:\n  - {name: a, id: 67e55044-10b1-426f-9247-bb680e5fe0c8}\n  - {name: b, id: 67e55044-10b1-426f-9247-bb680e5fe0c8}\n",
       "the id 67e55044-10b1-426f-9247-bb680e5fe0c8 is given twice (first at line 2)"},
      {"components:\n  - name: a\n    id: 42\n", "not a component id: '42' at line 3 column 9"},
      {"components:\n  - name: a\n    kind: spaceship\n", "at line 3 column 11"},
      {"components:\n  - name: a\n    source: {interval: 0s}\n", "an interval is a duration such as 30s"},
      {"components:\n  - name: a\n    rules: [{trigger: unknown}]\n", "would never fire"},
      {"components:\n  - name: a\n    rules: [{severity: major}]\n", "a rule needs a trigger"},
      {"components:\n  - name: a\n    labels: {'bad key': x}\n", "at line 3 column 14"},
      {"components:\n  - name: a\n    slo: 120\n", "at line 3 column 10"},
      {"components:\n  - kind: api\n", "a component needs a name at line 2 column 5"},
      {"components:\n  - name: [a\n", "at line 3"},
      {"", "a fleet file is a mapping"},
      {"fleet: []\n", "unknown key 'fleet' in the fleet file"},
  };
  for (const auto& [text, message] : cases) {
    const auto fleet = parse_fleet(text);
    ASSERT_FALSE(fleet) << text;
    EXPECT_NE(fleet.error().find(message), std::string::npos) << text << "\n-> " << fleet.error();
    // Every refusal carries a place, the empty text and the unknown top-level key included.
    EXPECT_NE(fleet.error().find(" at line "), std::string::npos) << fleet.error();
  }
}

// The names and values here are ones plain YAML would read as something else: "null", a "yes: no"
// that looks like a mapping, "#" that starts a comment, quotes, a non-ASCII name and an empty
// label. fleet_text must quote them so parse_fleet returns them unchanged.
TEST(DeclaredFleet, ItsTextReadsBackAsTheSameFleet) {
  DeclaredFleet fleet;
  DeclaredComponent odd;
  odd.name = "null";
  odd.kind = ComponentType::Worker;
  odd.depends_on = std::vector<std::string>{"yes: no"};
  odd.labels = std::map<std::string, std::string>{{"team", "#1 \"quoted\""}, {"empty", ""}};
  odd.owner = "Ödön's team: #1";
  odd.slo = std::optional<double>(99.95);
  odd.source = DeclaredSource{90, 0};
  odd.rules = std::vector<DeclaredRule>{{}, {ComponentStatus::PartialOutage, velkin_contracts::IncidentSeverity::Minor, 0, false}};
  DeclaredComponent other;
  other.name = "yes: no";
  other.rules = std::vector<DeclaredRule>{};
  other.slo = std::optional<double>();
  fleet.components = {odd, other};
  const std::string text = fleet_text(fleet);
  auto back = parse_fleet(text);
  ASSERT_TRUE(back) << back.error() << "\n" << text;
  ASSERT_EQ(back->components.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The parser records each component's source line, while the hand-built components carry 0, so
    // the line is cleared before comparing.
    back->components[i].line = 0;
    EXPECT_EQ(back->components[i], fleet.components[i]) << text;
  }
}

}  // namespace
}  // namespace velkin_fleet_file
