// Outage threads through real processes: a mute set with velkin holds velkind's notices back, and
// an outage's notices survive SIGKILL at each step; a sink on 127.0.0.1 receives them. (What is
// told when: OutageThreadTest, on a fixed clock.)
#include <map>
#include <set>

#include "delivery_fixture.hpp"
#include "receiver_client.hpp"

namespace velkind::e2e {
namespace {

using velkinctl::e2e::between;

struct Notice {
  std::string key, kind, component, thread;
};

std::vector<Notice> notices(const fs::path& log) {
  std::vector<Notice> out;
  for (const Received& r : received(log)) {
    out.push_back({r.key, between(r.body, "\"kind\":\"", "\""), between(r.body, "\"component\":\"", "\""),
                   between(r.body, "\"thread\":\"", "\"")});
  }
  return out;
}

// How many notices of one kind a component got, and under how many keys.
std::size_t count(const std::vector<Notice>& all, const std::string& component, const std::string& kind) {
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Notice& n) {
    return n.component == component && n.kind == kind;
  }));
}
std::set<std::string> keys(const std::vector<Notice>& all, const std::string& kind) {
  std::set<std::string> out;
  for (const Notice& n : all) {
    if (n.kind == kind) out.insert(n.key);
  }
  return out;
}

class LifecycleTest : public DeliveryTest {
 protected:
  // A database with an alert rule, and an API depending on it with a rule of its own.
  void fleet() {
    db_ = troubled("orders-db", "operational");
    api_ = between(ctl({"component-add", "orders-api", "--depends-on", db_}), "component ", " registered");
    ctl({"beat", api_, "--status", "operational", "--sequence", "1"});
    ctl({"alert-add", api_});
  }
  // Each outage told on its own: the API's is not held by the database's here.
  void to_sink(int port, const std::string& lifecycle) {
    receivers(R"({"receivers":{"sink":{"webhook":"http://127.0.0.1:)" + std::to_string(port) +
              R"(/hook"}},"default":["sink"],"inhibit":"none",)" + lifecycle + "}");
  }
  int beat(const Velkind& velkind, const std::string& status) {
    return request(velkind.port(), "POST", "/beat/" + db_ + "?status=" + status).status;
  }
  std::vector<Notice> got() const { return notices(dir_ / "sink.log"); }

  std::string db_, api_;
};

// A muted component's notices wait, counted; once the mute ends, its outage is told at once: the
// firing it missed.
TEST_F(LifecycleTest, AMuteHoldsNoticesBackUntilItEnds) {
  Sink sink(dir_ / "sink.log");
  to_sink(sink.port(), R"("repeat_every":"1s")");
  fleet();
  velkinctl::e2e::RunOptions velkin;
  velkin.program = VELKIN_PATH;
  const auto muted = velkinctl::e2e::run(dir_.path(), {"mute", "orders-db", "--for", "3s", "--comment", "on it"}, velkin);
  ASSERT_EQ(muted.status, 0) << muted.err;
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_EQ(beat(velkind, "major_outage"), 200);
  ASSERT_TRUE(eventually([&] { return count(got(), api_, "repeat") >= 1; })) << velkind.log();
  EXPECT_EQ(count(got(), db_, "firing") + count(got(), db_, "repeat"), 0u);  // the API is not muted
  EXPECT_NE(request(velkind.port(), "GET", "/metrics").body.find("velkin_notices_muted_total "), std::string::npos);
  EXPECT_EQ(request(velkind.port(), "GET", "/metrics").body.find("velkin_notices_muted_total 0\n"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return count(got(), db_, "firing") == 1; }, 6s)) << velkind.log();
}

// Killed after the firing was told, within the hold-down, and once the resolved notice was
// received: every notice arrives, and none is told twice under a new key.
TEST_F(LifecycleTest, SigkillAtEachStepLosesNoNoticeAndResolvesOnce) {
  Sink sink(dir_ / "sink.log");
  to_sink(sink.port(), R"("repeat_every":"1h","resolve_after":"2s")");
  fleet();
  const std::vector<std::string> args{"--evaluate-every", "1", "--receivers", "receivers.json"};
  {
    Velkind velkind(dir_.path(), args);
    ASSERT_EQ(beat(velkind, "major_outage"), 200);
    ASSERT_TRUE(eventually([&] { return count(got(), db_, "firing") == 1; })) << velkind.log();
    velkind.stop(SIGKILL);
  }
  {
    Velkind velkind(dir_.path(), args);
    ASSERT_EQ(beat(velkind, "operational"), 200);
    ASSERT_TRUE(after_evaluations(velkind.port(), 1));  // below the trigger, the hold-down under way
    velkind.stop(SIGKILL);
  }
  {
    Velkind velkind(dir_.path(), args);
    ASSERT_TRUE(eventually([&] { return count(got(), db_, "resolved") >= 1; })) << velkind.log();
    velkind.stop(SIGKILL);
  }
  Velkind velkind(dir_.path(), args);
  ASSERT_TRUE(after_evaluations(velkind.port()));
  ASSERT_TRUE(delivered_all(velkind.port()));
  const auto all = got();
  // One firing and one resolved notice each for the database and the API. A notice received just
  // before a kill, whose outcome was not yet kept, is sent again under its own key: at least once.
  EXPECT_EQ(keys(all, "firing").size(), 2u);
  EXPECT_EQ(keys(all, "resolved").size(), 2u);
  EXPECT_EQ(keys(all, "repeat").size(), 0u);
  EXPECT_GE(count(all, db_, "resolved"), 1u);
}

}  // namespace
}  // namespace velkind::e2e
