// Notices grouped per receiver through real processes: a group waits in the outbox through
// SIGKILL and reaches a sink on 127.0.0.1 as one POST. (Which route takes what, and how notices
// group: RoutesTest and GroupingTest.)
#include "delivery_fixture.hpp"
#include "receiver_client.hpp"

namespace velkind::e2e {
namespace {

using velkinctl::e2e::between;

class RoutingTest : public DeliveryTest {
 protected:
  std::string component(const std::string& name, const std::vector<std::string>& depends_on = {}) {
    std::vector<std::string> args{"component-add", name};
    for (const auto& d : depends_on) args.insert(args.end(), {"--depends-on", d});
    const std::string id = between(ctl(args), "component ", " registered");
    ctl({"beat", id, "--status", "operational", "--sequence", "1"});
    return id;
  }
  std::string sinks(int port, const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
      out += (out.empty() ? "" : ",") + ("\"" + n + "\":{\"webhook\":\"http://127.0.0.1:" + std::to_string(port) + "/\"}");
    }
    return "\"receivers\":{" + out + "}";
  }
  std::string velkin(const std::vector<std::string>& args) {
    velkinctl::e2e::RunOptions options;
    options.program = VELKIN_PATH;
    const auto r = velkinctl::e2e::run(dir_.path(), args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Who got a notice about a component, by its name, in the order received.
  std::vector<std::string> told(const std::string& name) const {
    std::vector<std::string> out;
    for (const Received& r : received(dir_ / "sink.log")) {
      if (r.body.find("\"name\":\"" + name + "\"") != std::string::npos) out.push_back(between(r.body, "\"receiver\":\"", "\""));
    }
    return out;
  }
};

// A database and the twenty components that depend on it, grouped by the root of the failure:
// one POST, also when the receiver is killed before the group's wait is over.
TEST_F(RoutingTest, ADatabaseAndItsDependentsAreOneNoticeThroughSigkill) {
  Sink sink(dir_ / "sink.log");
  receivers("{" + sinks(sink.port(), {"chat"}) +
            R"(,"inhibit":"none","default":{"receivers":["chat"],"group_by":"dependency_root","group_wait":"2s"}})");
  const std::string db = component("orders-db");
  ctl({"alert-add", db});
  for (int i = 0; i < 20; ++i) ctl({"alert-add", component("service-" + std::to_string(i), {db})});
  {
    Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
    ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + db + "?status=major_outage").status, 200);
    velkind.stop(SIGKILL);  // the group still waits
  }
  EXPECT_TRUE(received(dir_ / "sink.log").empty());
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 1; })) << velkind.log();
  ASSERT_TRUE(delivered_all(velkind.port()));
  const auto got = received(dir_ / "sink.log");
  ASSERT_EQ(got.size(), 1u);
  const std::string& body = got[0].body;
  EXPECT_NE(body.find("\"about\":\"orders-db\",\"group_by\":\"dependency_root\",\"kind\":\"group\""), std::string::npos)
      << body;
  EXPECT_NE(body.find("\"summary\":\"orders-db: major outage; 20 dependents degraded\",\"version\":1}"),
            std::string::npos)
      << body;
  std::size_t firings = 0;
  for (auto at = body.find("\"kind\":\"firing\""); at != std::string::npos; at = body.find("\"kind\":\"firing\"", at + 1)) {
    ++firings;
  }
  EXPECT_EQ(firings, 21u);
}

// Routes match the labels that velkin sets beside the state, read again when they change.
TEST_F(RoutingTest, ATeamsLabelTakesItsComponentsNoticesToItsReceiver) {
  Sink sink(dir_ / "sink.log");
  receivers("{" + sinks(sink.port(), {"payments", "chat"}) +
            R"(,"routes":[{"labels":{"team":"payments"},"receivers":["payments"]}],"default":["chat"]})");
  const std::string ledger = component("ledger-db");
  const std::string search = component("search-db");
  ctl({"alert-add", ledger});
  ctl({"alert-add", search});
  velkin({"set", "ledger-db", "-l", "team=payments"});
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_EQ(request(velkind.port(), "POST", "/beat/ledger-db?status=major_outage").status, 200);
  ASSERT_TRUE(eventually([&] { return !told("ledger-db").empty(); })) << velkind.log();
  velkin({"set", "search-db", "-l", "team=payments"});  // while velkind runs
  ASSERT_EQ(request(velkind.port(), "POST", "/beat/search-db?status=major_outage").status, 200);
  ASSERT_TRUE(eventually([&] { return !told("search-db").empty(); })) << velkind.log();
  EXPECT_EQ(told("ledger-db"), std::vector<std::string>{"payments"});
  EXPECT_EQ(told("search-db"), std::vector<std::string>{"payments"});
}

}  // namespace
}  // namespace velkind::e2e
