// Notices routed by a tree of routes and grouped per receiver: a sink on 127.0.0.1 receives them,
// each body naming the receiver it was meant for.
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
  // Who got a notice about a component, by its name, in the order received.
  std::vector<std::string> told(const std::string& name) const {
    std::vector<std::string> out;
    for (const Received& r : received(dir_ / "sink.log")) {
      if (r.body.find("\"name\":\"" + name + "\"") != std::string::npos) out.push_back(between(r.body, "\"receiver\":\"", "\""));
    }
    return out;
  }
};

TEST_F(RoutingTest, GlobsAndContinueChooseTheReceivers) {
  Sink sink(dir_ / "sink.log");
  receivers("{" + sinks(sink.port(), {"pager", "chat", "audit"}) +
            R"(,"routes":[{"components":["*-db"],"receivers":["pager"],"continue":true},)"
            R"({"components":["orders-*"],"kinds":["firing"],"receivers":["chat"]},)"
            R"({"severity":["critical"],"receivers":["audit"]}],"default":["chat"]})");
  const std::string db = component("orders-db");
  const std::string api = component("orders-api", {db});
  const std::string mail = component("mail-db");
  for (const auto& id : {db, api, mail}) ctl({"alert-add", id});
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  for (const auto& id : {db, mail}) {
    ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + id + "?status=major_outage").status, 200);
  }
  // orders-db: the pager, and on to the next route that matches; mail-db: the pager, then no
  // other route matches; orders-api: its own route.
  ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 4; })) << velkind.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(received(dir_ / "sink.log").size(), 4u);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(told("orders-db")), (std::vector<std::string>{"chat", "pager"}));
  EXPECT_EQ(told("mail-db"), std::vector<std::string>{"pager"});
  EXPECT_EQ(told("orders-api"), std::vector<std::string>{"chat"});
}

// Silence is told of every component with a source, routed by its name; a maintenance window
// holds it back, and a component never told silent is never told back.
TEST_F(RoutingTest, SilenceReachesEveryComponentButOneInMaintenance) {
  Sink sink(dir_ / "sink.log");
  receivers("{" + sinks(sink.port(), {"jobs", "chat"}) +
            R"(,"routes":[{"components":["batch-*"],"kinds":["silent","back"],"receivers":["jobs"]}],"default":["chat"]})");
  const std::string batch = component("batch-nightly");  // no rule
  const std::string db = component("orders-db");
  const std::string kept = component("search");
  ctl({"alert-add", db});
  beats_due_every_second();
  velkinctl::e2e::RunOptions velkin;
  velkin.program = VELKIN_PATH;
  ASSERT_EQ(velkinctl::e2e::run(dir_.path(), {"maintenance", "plan", "search", "--for", "1h"}, velkin).status, 0);
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 2; })) << velkind.log();
  EXPECT_EQ(told("batch-nightly"), std::vector<std::string>{"jobs"});
  EXPECT_EQ(told("orders-db"), std::vector<std::string>{"chat"});
  for (const auto& id : {kept, batch}) ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 200);
  ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 3; })) << velkind.log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(told("search"), std::vector<std::string>{});
  EXPECT_EQ(told("batch-nightly"), (std::vector<std::string>{"jobs", "jobs"}));
  EXPECT_NE(received(dir_ / "sink.log")[2].body.find("\"kind\":\"back\""), std::string::npos);
}

// A database and the twenty components that depend on it, grouped by the root of the failure:
// one POST, also when the receiver is killed before the group's wait is over.
TEST_F(RoutingTest, ADatabaseAndItsDependentsAreOneNoticeThroughSigkill) {
  Sink sink(dir_ / "sink.log");
  receivers("{" + sinks(sink.port(), {"chat"}) +
            R"(,"default":{"receivers":["chat"],"group_by":"dependency_root","group_wait":"2s"}})");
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
  std::this_thread::sleep_for(2500ms);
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

}  // namespace
}  // namespace velkind::e2e
