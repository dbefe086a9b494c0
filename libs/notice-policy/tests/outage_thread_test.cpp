// An outage told as one thread, on a fixed clock: firing at once with the beat, repeated until
// someone takes it on, resolved once after a hold-down, fired again under its old key within the
// rule's cooldown, and a flap within the hold-down telling nothing.
#include "policy_fixture.hpp"

namespace velkin_notice_policy::testing {
namespace {

// Each outage on its own: dependencies hold nothing here.
constexpr const char* kSink = R"({"receivers":{"sink":{"command":["true"]}},"default":["sink"],"inhibit":"none")";

std::string sink_with(const std::string& telling) { return std::string(kSink) + "," + telling + "}"; }

TEST(OutageThreadTest, AnOutageRepeatsUntilTakenOnIsResolvedOnceAndFiresAgainWithinTheCooldown) {
  Commits c(sink_with(R"("repeat_every":"60s","resolve_after":"120s")"));
  const ComponentId db = c.add("orders-db");
  c.add("orders-api", {db});
  run_steps(c, {
      // The database and the API that depends on it, both with the beat.
      {0, {{"orders-db", "major_outage"}, {"orders-api", "operational"}}, false,
       {"firing orders-db -> sink", "firing orders-api -> sink"}},
      {30, {}, true, {}},
      {60, {{"orders-db", "major_outage"}, {"orders-api", "operational"}}, true,
       {"repeat orders-db -> sink", "repeat orders-api -> sink"}},
  });
  // The database's incident acknowledged, the API's alerts acknowledged: no more repeats.
  Incident incident;
  incident.incident_id = IncidentId::new_id();
  incident.status = IncidentStatus::Acknowledged;
  incident.affected_components = {db};
  c.state.incidents[incident.incident_id] = incident;
  for (AlertEvent& a : c.state.alerts) {
    if (a.component_id != db) a.acknowledged = true;
  }
  run_steps(c, {
      {120, {{"orders-db", "major_outage"}, {"orders-api", "operational"}}, true, {}},
      // Over: resolved once each, after the hold-down.
      {130, {{"orders-db", "operational"}, {"orders-api", "operational"}}, false, {}},
      {200, {}, true, {}},
      {250, {{"orders-db", "operational"}, {"orders-api", "operational"}}, true,
       {"resolved orders-db -> sink", "resolved orders-api -> sink"}},
      {260, {}, true, {}},
      // Down again within the cooldown, which records no alert: it pages all the same.
      {280, {{"orders-db", "major_outage"}, {"orders-api", "operational"}}, false,
       {"firing orders-db -> sink", "firing orders-api -> sink"}},
  });
  // Under the old threads' keys, each notice a key of its own.
  std::set<std::string> keys, threads;
  for (const Delivery& d : c.sent) {
    keys.insert(d.key);
    threads.insert(member(d.body, "thread"));
  }
  EXPECT_EQ(keys.size(), c.sent.size());
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(c.state.alerts.size(), 2u);
}

TEST(OutageThreadTest, AFlapWithinTheHoldDownSendsNothing) {
  Commits c(sink_with(R"("repeat_every":"1h","resolve_after":"180s")"));
  c.add("orders-db");
  run_steps(c, {
      {0, {{"orders-db", "major_outage"}}, false, {"firing orders-db -> sink"}},
      {60, {{"orders-db", "operational"}}, true, {}},
      {120, {{"orders-db", "partial_outage"}}, true, {}},
      {180, {{"orders-db", "operational"}}, true, {}},
      {240, {{"orders-db", "degraded"}}, true, {}},
      {300, {{"orders-db", "operational"}}, true, {}},
      {420, {{"orders-db", "operational"}}, true, {}},
      {480, {{"orders-db", "operational"}}, true, {"resolved orders-db -> sink"}},
  });
}

// Unknown, maintenance and disabled are not below the trigger: a silent component's outage is
// not over.
TEST(OutageThreadTest, SilenceIsNoResolution) {
  Commits c(sink_with(R"("repeat_every":"1h","resolve_after":"0s")"));
  c.add("orders-db");
  run_steps(c, {
      {0, {{"orders-db", "major_outage"}}, false, {"firing orders-db -> sink"}},
      {200, {}, true, {"silent orders-db -> sink"}},
      {260, {{"orders-db", "operational"}}, false, {"resolved orders-db -> sink", "back orders-db -> sink"}},
  });
}

// A route's own lifecycle: repeated whatever is acknowledged, resolved after the top's hold-down.
TEST(OutageThreadTest, ARouteThatRepeatsAlwaysKeepsOnThroughAcknowledgement) {
  Commits c(R"({"receivers":{"sink":{"command":["true"]},"other":{"command":["true"]}},)"
            R"("routes":[{"target":"smtp_by_reference","receivers":["sink"],"repeat_every":"60s","repeat_while":"always"}],)"
            R"("default":["other"],"repeat_every":"1h","resolve_after":"60s"})");
  c.add("orders-db");
  run_steps(c, {{0, {{"orders-db", "major_outage"}}, false, {"firing orders-db -> sink"}}});
  for (AlertEvent& a : c.state.alerts) a.acknowledged = true;
  run_steps(c, {
      {60, {{"orders-db", "major_outage"}}, true, {"repeat orders-db -> sink"}},
      {120, {{"orders-db", "major_outage"}}, true, {"repeat orders-db -> sink"}},
      {130, {{"orders-db", "operational"}}, false, {}},
      {190, {}, true, {"resolved orders-db -> sink"}},
  });
}

// A rule removed: its thread is forgotten and tells nothing more; after the cooldown, the next
// alert of a rule opens a new thread.
TEST(OutageThreadTest, ThreadsEndWithTheirRuleOrAfterTheCooldown) {
  Commits c(sink_with(R"("repeat_every":"1h","resolve_after":"0s")"));
  c.add("orders-db");
  c.add("search");
  run_steps(c, {
      {0, {{"orders-db", "major_outage"}, {"search", "major_outage"}}, false,
       {"firing orders-db -> sink", "firing search -> sink"}},
      {10, {{"orders-db", "operational"}}, false, {"resolved orders-db -> sink"}},
  });
  std::erase_if(c.state.rules, [&](const AlertRule& r) { return r.component_id == c.id("search"); });
  run_steps(c, {
      {20, {{"search", "operational"}}, true, {}},
      {400, {{"orders-db", "major_outage"}}, false, {"firing orders-db -> sink"}},
  });
  EXPECT_EQ(c.threads.size(), 1u);
  EXPECT_EQ(c.threads.begin()->second.started_at, noon_plus(400));
}

// A mute holds a component's notices rather than dropping them: when it ends, an outage still
// under way is told at once, one notice for all it missed; one over since, resolved.
TEST(OutageThreadTest, AMuteHoldsNoticesUntilItEnds) {
  Commits c(sink_with(R"("repeat_every":"60s","resolve_after":"30s")"));
  const ComponentId db = c.add("orders-db");
  c.add("orders-api", {db});
  const ComponentId cache = c.add("cache");
  for (auto& [id, source] : c.state.sources) source.expected_interval_seconds = 3600;  // silence is no part of this
  run_steps(c, {{0, {{"orders-db", "major_outage"}}, false, {"firing orders-db -> sink", "firing orders-api -> sink"}}});
  c.muted = {db};
  run_steps(c, {
      {10, {}, true, {}},
      {70, {{"orders-db", "major_outage"}, {"orders-api", "operational"}}, true, {"repeat orders-api -> sink"}},
      {130, {}, true, {"repeat orders-api -> sink"}},
  });
  EXPECT_EQ(c.held_back, 1u);  // one owed, however many repeats it missed
  c.muted.clear();
  run_steps(c, {{140, {}, true, {"repeat orders-db -> sink"}}, {150, {}, true, {}}});
  // Muted from the start of an outage: its firing when the mute ends.
  c.muted = {cache};
  run_steps(c, {{160, {{"cache", "major_outage"}}, true, {}},
                {230, {}, true, {"repeat orders-db -> sink", "repeat orders-api -> sink"}}});
  c.muted.clear();
  run_steps(c, {{240, {}, true, {"firing cache -> sink"}}});
  // Over during a mute: resolved once it ends.
  c.muted = {cache};
  run_steps(c, {{250, {{"cache", "operational"}}, true, {}},
                {300, {}, true, {"repeat orders-db -> sink", "repeat orders-api -> sink"}}});
  c.muted.clear();
  run_steps(c, {{310, {}, true, {"resolved cache -> sink"}}});
}

}  // namespace
}  // namespace velkin_notice_policy::testing
