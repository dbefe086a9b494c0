// Notices grouped per receiver as their route says: by component, rule or the root of a failure
// through dependencies, one delivery a group with a line for people that counts every member.
#include "policy_fixture.hpp"
#include "velkin_notice_policy/grouping.hpp"

namespace velkin_notice_policy::testing {
namespace {

TEST(GroupingTest, ADatabaseAndItsDependentsAreOneGroupAtItsRoot) {
  Commits c(R"({"receivers":{"chat":{"command":["true"]}},"inhibit":"none",)"
            R"("default":{"receivers":["chat"],"group_by":"dependency_root","group_wait":"2s"}})");
  const ComponentId db = c.add("orders-db");
  for (int i = 0; i < 20; ++i) c.add("service-" + std::to_string(i), {db});
  c.add("search");  // fails alone: a group of its own
  EXPECT_EQ(c.commit(0, {{"orders-db", "major_outage"}, {"search", "major_outage"}}, false).size(), 22u);
  std::map<std::string, std::vector<Delivery>> groups;
  for (const Delivery& d : c.sent) groups[d.group].push_back(d);
  ASSERT_EQ(groups.size(), 2u);
  const auto& root = groups.at("chat/0/dependency_root/" + db.to_string());
  EXPECT_EQ(root.front().due, noon_plus(2).unix_seconds());
  const Delivery one = group_delivery(root);
  EXPECT_EQ(member(one.body, "summary"), "orders-db: major outage; 20 dependents degraded");
  EXPECT_EQ(member(one.body, "about"), "orders-db");
  EXPECT_EQ(one.key, root.front().group + "/" + root.front().key);
  EXPECT_EQ(member(group_delivery(groups.at("chat/0/dependency_root/" + c.id("search").to_string())).body, "summary"),
            "search: major outage");
}

TEST(GroupingTest, ByComponentOrRuleAndAMixedGroupSaysSo) {
  const struct {
    const char* group_by;
    std::size_t groups;
  } cases[] = {{"none", 0}, {"component", 2}, {"rule", 3}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.group_by);
    Commits c(std::string(R"({"receivers":{"chat":{"command":["true"]}},"default":{"receivers":["chat"],"group_by":")") +
              row.group_by + R"("}})");
    const ComponentId db = c.add("orders-db");
    add_rule(c.state, db);  // a second rule of the same component
    c.add("search");
    c.commit(0, {{"orders-db", "major_outage"}, {"search", "degraded"}}, false);
    std::set<std::string> groups;
    for (const Delivery& d : c.sent) {
      if (!d.group.empty()) groups.insert(d.group);
    }
    EXPECT_EQ(groups.size(), row.groups);
  }
  // Dependents in different states: "affected".
  Delivery a{"k1", "chat", R"({"kind":"firing","name":"db","status":"major_outage"})", 5, "", "g", "dependency_root", "db", 9};
  Delivery b = a, d = a;
  b.body = R"({"kind":"firing","name":"api","status":"degraded"})";
  d.body = R"({"kind":"silent","name":"worker"})";
  EXPECT_EQ(member(group_delivery({a, b, d}).body, "summary"), "db: major outage; 2 dependents affected");
}

}  // namespace
}  // namespace velkin_notice_policy::testing
