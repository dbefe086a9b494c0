// Quiet alerting through real processes: a fleet of twenty made with velkin apply, a database
// with six dependents and owners by label, started before any sender is wired. (Which notice
// waits on what: InhibitionTest and NewComponentsTest, on a fixed clock.)
#include "delivery_fixture.hpp"
#include "receiver_client.hpp"

namespace velkind::e2e {
namespace {

using velkinctl::e2e::between;

class QuietAlertingTest : public DeliveryTest {
 protected:
  void velkin(const std::vector<std::string>& args) {
    velkinctl::e2e::RunOptions options;
    options.program = VELKIN_PATH;
    const auto r = velkinctl::e2e::run(dir_.path(), args, options);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Each notice received: "KIND NAME -> RECEIVER", and the bodies.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const Received& r : received(dir_ / "sink.log")) {
      out.push_back(between(r.body, "\"kind\":\"", "\"") + " " + between(r.body, "\"name\":\"", "\"") + " -> " +
                    between(r.body, "\"receiver\":\"", "\""));
    }
    return out;
  }
  static int beat(const Velkind& velkind, const std::string& name, const std::string& status = "operational") {
    return request(velkind.port(), "POST", "/beat/" + name + "?status=" + status).status;
  }
};

TEST_F(QuietAlertingTest, NewComponentsAreQuietAndADatabaseOutagePagesItsOwnerOnce) {
  // orders-db (the DBAs'), six services of the payments team on it, thirteen others; a new
  // worker is due every second, the rest every hour.
  std::string fleet =
      "components:\n  - {name: orders-db, kind: database, labels: {team: dba}, source: {interval: 1h}, rules: [{trigger: degraded}]}\n";
  std::vector<std::string> dependents, others;
  for (int i = 0; i < 6; ++i) dependents.push_back("pay-" + std::to_string(i));
  for (int i = 0; i < 12; ++i) others.push_back("other-" + std::to_string(i));
  for (const auto& name : dependents) {
    fleet += "  - {name: " + name + ", depends_on: [orders-db], labels: {team: payments}, source: {interval: 1h}, " +
             "rules: [{trigger: degraded}]}\n";
  }
  for (const auto& name : others) {
    fleet += "  - {name: " + name + ", labels: {team: web}, source: {interval: 1h}, rules: [{trigger: degraded}]}\n";
  }
  fleet += "  - {name: new-worker, kind: worker, source: {interval: 1s, grace: 0s}, rules: [{trigger: degraded}]}\n";
  velkinctl::e2e::write_file(dir_ / "fleet.yaml", fleet);
  velkin({"apply", "fleet.yaml"});
  Sink sink(dir_ / "sink.log");
  const std::string hook = "{\"webhook\":\"http://127.0.0.1:" + std::to_string(sink.port()) + "/\"}";
  receivers(R"({"receivers":{"dba":)" + hook + R"(,"payments":)" + hook + R"(,"web":)" + hook +
            R"(},"routes":[{"labels":{"team":"dba"},"receivers":["dba"]},{"labels":{"team":"payments"},"receivers":["payments"]}],)"
            R"("default":["web"]})");
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});

  // Registered and running, never heard (new-worker long overdue): nothing.
  ASSERT_TRUE(after_evaluations(velkind.port(), 3));
  EXPECT_EQ(notices(), std::vector<std::string>{});
  // The first beats: no "back".
  ASSERT_EQ(beat(velkind, "orders-db"), 200);
  for (const auto& name : dependents) ASSERT_EQ(beat(velkind, name), 200);
  for (const auto& name : others) ASSERT_EQ(beat(velkind, name), 200);
  ASSERT_TRUE(after_evaluations(velkind.port(), 2));
  EXPECT_EQ(notices(), std::vector<std::string>{});

  // The database in maintenance, down: nothing from it or its dependents.
  velkin({"maintenance", "plan", "orders-db", "--for", "3s"});
  ASSERT_EQ(beat(velkind, "orders-db", "major_outage"), 200);
  ASSERT_TRUE(after_evaluations(velkind.port(), 1));
  EXPECT_EQ(notices(), std::vector<std::string>{});
  // Still down after the window: one notice, to its owner, holding the six.
  ASSERT_TRUE(eventually([&] { return !notices().empty(); }, std::chrono::seconds(10))) << velkind.log();
  ASSERT_TRUE(after_evaluations(velkind.port(), 2));
  EXPECT_EQ(notices(), std::vector<std::string>{"firing orders-db -> dba"});
  EXPECT_NE(received(dir_ / "sink.log").front().body.find("\"holds\":6"), std::string::npos);
  // The database back, one dependent still failing by itself: that one is told, to its team.
  ASSERT_EQ(beat(velkind, "pay-3", "partial_outage"), 200);
  ASSERT_EQ(beat(velkind, "orders-db", "operational"), 200);
  ASSERT_TRUE(eventually([&] { return notices().size() == 2; })) << velkind.log();
  ASSERT_TRUE(after_evaluations(velkind.port(), 2));
  EXPECT_EQ(notices(), (std::vector<std::string>{"firing orders-db -> dba", "firing pay-3 -> payments"}));
  const std::string metrics = request(velkind.port(), "GET", "/metrics").body;
  EXPECT_NE(metrics.find("\nvelkin_notices_held_by_dependencies 0\n"), std::string::npos);
}

// A component heard once stays armed: its sequence reset (which forgets its last beat) and a
// restart of velkind do not make it new again.
TEST_F(QuietAlertingTest, AResetSequenceAndARestartDoNotDisarmTheDeadMansSwitch) {
  velkinctl::e2e::write_file(dir_ / "fleet.yaml", "components:\n  - {name: batch, kind: worker, source: {interval: 1h}}\n");
  velkin({"apply", "fleet.yaml"});
  Sink sink(dir_ / "sink.log");
  receivers(R"({"receivers":{"chat":{"webhook":"http://127.0.0.1:)" + std::to_string(sink.port()) + R"(/"}},"default":["chat"]})");
  {
    Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
    ASSERT_EQ(beat(velkind, "batch"), 200);
    ASSERT_TRUE(after_evaluations(velkind.port(), 2));
    EXPECT_EQ(velkind.stop(SIGTERM), 0);
  }
  velkin({"reset-sequence", "batch", "--yes"});
  velkin({"source", "batch", "--interval", "1s", "--grace", "0s"});
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_TRUE(eventually([&] { return !notices().empty(); })) << velkind.log();
  EXPECT_EQ(notices(), std::vector<std::string>{"silent batch -> chat"});
}

}  // namespace
}  // namespace velkind::e2e
