// Quiet alerting on a fixed clock: one page per outage (a dependency's outage being told, or its
// maintenance, holds its dependents' notices, and what still fails is told when it is over), and
// new components quiet until their senders are heard.
#include "policy_fixture.hpp"
#include "velkin_notice_policy/inhibition.hpp"

namespace velkin_notice_policy::testing {
namespace {

constexpr const char* kChat = R"({"receivers":{"chat":{"command":["true"]}},"default":["chat"],"resolve_after":"60s"})";

std::vector<std::pair<std::string, std::string>> beats(const std::string& db, const std::string& api, const std::string& web) {
  return {{"orders-db", db}, {"orders-api", api}, {"web", web}};
}

TEST(InhibitionTest, ADatabaseOutagePagesOnceAndWhatStillFailsIsToldWhenItIsOver) {
  Commits c(kChat);
  const ComponentId db = c.add("orders-db");
  const ComponentId api = c.add("orders-api", {db});
  c.add("web", {api});
  run_steps(c, {
      // The API fails with the database, the web through the API: one page, which holds both.
      {0, beats("major_outage", "partial_outage", "operational"), true, {"firing orders-db -> chat"}},
      {60, beats("major_outage", "partial_outage", "operational"), true, {}},
      {300, beats("major_outage", "partial_outage", "operational"), true, {"repeat orders-db -> chat"}},
  });
  ASSERT_EQ(c.sent.size(), 2u);
  EXPECT_NE(c.sent[0].body.find("\"holds\":2"), std::string::npos) << c.sent[0].body;
  EXPECT_NE(c.sent[1].body.find("\"holds\":2"), std::string::npos) << c.sent[1].body;
  run_steps(c, {
      // The database back, the API still failing: it is told now, and holds the web.
      {310, beats("operational", "partial_outage", "operational"), true, {"firing orders-api -> chat"}},
      {370, beats("operational", "operational", "operational"), true, {"resolved orders-db -> chat"}},
      // The web, held all along, ends untold.
      {430, beats("operational", "operational", "operational"), true, {"resolved orders-api -> chat"}},
      {500, beats("operational", "operational", "operational"), true, {}},
  });
  std::set<ComponentId> alerted;  // every alert is recorded all the same
  for (const AlertEvent& alert : c.state.alerts) alerted.insert(alert.component_id);
  EXPECT_EQ(alerted.size(), 3u);
}

TEST(InhibitionTest, MaintenanceHoldsItsDependentsAndAnOutageAfterItPagesOnceForAll) {
  Commits c(kChat);
  const ComponentId db = c.add("orders-db");
  c.add("orders-api", {db});
  c.add("web", {db});
  add_window(c.state, {db}, kNoon, noon_plus(599));
  run_steps(c, {
      {0, beats("major_outage", "operational", "operational"), true, {}},
      {300, beats("major_outage", "operational", "operational"), true, {}},
      {600, beats("major_outage", "operational", "operational"), true, {"firing orders-db -> chat"}},
  });
  EXPECT_NE(c.sent.back().body.find("\"holds\":2"), std::string::npos) << c.sent.back().body;
}

TEST(InhibitionTest, InAFailingCycleTheFirstToFireIsTheRoot) {
  Commits c(kChat);
  const ComponentId a = c.add("a");
  const ComponentId b = c.add("b", {a});
  c.state.components.at(a).dependencies.insert(b);
  run_steps(c, {
      {0, {{"a", "major_outage"}}, true, {"firing a -> chat"}},
      {60, {{"a", "major_outage"}, {"b", "major_outage"}}, true, {}},
      // a back: b, failing on its own, is told.
      {120, {{"a", "operational"}, {"b", "major_outage"}}, true, {"firing b -> chat"}},
  });
}

TEST(InhibitionTest, NoneInTheFileTellsEachOutage) {
  Commits c(R"({"receivers":{"chat":{"command":["true"]}},"default":["chat"],"inhibit":"none"})");
  const ComponentId db = c.add("orders-db");
  c.add("orders-api", {db});
  run_steps(c, {{0, {{"orders-db", "major_outage"}}, true, {"firing orders-db -> chat", "firing orders-api -> chat"}}});
}

TEST(NewComponentsTest, QuietUntilHeardAndTheirDependentsHeldUntilThen) {
  Commits c(kChat);
  const ComponentId ledger = c.add_new("ledger-db");
  c.add("ledger-api", {ledger});
  run_steps(c, {
      // Never heard: not silent; the API degraded only through it: held.
      {0, {{"ledger-api", "operational"}}, true, {}},
      {200, {{"ledger-api", "operational"}}, true, {}},
      // Failing by itself, the API is told.
      {260, {{"ledger-api", "major_outage"}}, true, {"firing ledger-api -> chat"}},
      // The first beat of the database: no "back".
      {300, {{"ledger-db", "operational"}, {"ledger-api", "operational"}}, true, {}},
      // Silent once heard: told.
      {400, {{"ledger-api", "operational"}}, true, {"silent ledger-db -> chat"}},
  });
}

TEST(NewComponentsTest, AResetSequenceDoesNotDisarmTheDeadMansSwitch) {
  Commits c(kChat);
  const ComponentId db = c.add("orders-db");
  run_steps(c, {{30, {{"orders-db", "operational"}}, true, {}}});
  EXPECT_TRUE(c.heard.contains(db));
  auto& source = c.state.sources.at(source_of(c.state, db));
  source.last_seen_at.reset();  // as reset-sequence leaves it
  source.last_sequence = 0;
  run_steps(c, {{200, {}, true, {"silent orders-db -> chat"}}});
}

}  // namespace
}  // namespace velkin_notice_policy::testing
