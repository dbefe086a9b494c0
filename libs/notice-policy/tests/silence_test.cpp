// Silence on a fixed clock: told once when a scheduled evaluation finds a component overdue,
// never of one in maintenance or disabled, back once when a beat (its own, or one another program
// took) brings it back; of every component with a source, or only those with an enabled rule.
#include "policy_fixture.hpp"

namespace velkin_notice_policy::testing {
namespace {

TEST(SilencePolicyTest, ToldOnceAndBackOnceButNotInMaintenanceOrDisabled) {
  Commits c(R"({"receivers":{"jobs":{"command":["true"]},"chat":{"command":["true"]}},)"
            R"("routes":[{"components":["batch-*"],"kinds":["silent","back"],"receivers":["jobs"]}],"default":["chat"]})");
  c.add("batch-nightly", {}, false);  // no rule: silence is told of it all the same
  c.add("orders-db");
  const ComponentId search = c.add("search");
  const ComponentId archive = c.add("archive");
  add_window(c.state, {search}, kNoon, noon_plus(3600));
  c.state.components.at(archive).status = ComponentStatus::Disabled;
  run_steps(c, {
      {30, {}, true, {}},
      {100, {}, true, {"silent batch-nightly -> jobs", "silent orders-db -> chat"}},
      {160, {}, true, {}},
      {170, {{"batch-nightly", "operational"}, {"search", "operational"}}, false, {"back batch-nightly -> jobs"}},
      {180, {{"batch-nightly", "operational"}}, false, {}},
  });
}

// A beat that another program took (velkinctl, another receiver) ends a silence at the next
// scheduled evaluation.
TEST(SilencePolicyTest, ABeatAnotherProgramTookEndsItAtTheNextEvaluation) {
  Commits c(R"({"receivers":{"chat":{"command":["true"]}},"default":["chat"]})");
  const ComponentId db = c.add("orders-db");
  run_steps(c, {{100, {}, true, {"silent orders-db -> chat"}}});
  auto& source = c.state.sources.at(source_of(c.state, db));
  source.last_seen_at = noon_plus(150);
  source.last_sequence = 2;
  run_steps(c, {
      {155, {}, false, {}},
      {160, {}, true, {"back orders-db -> chat"}},
  });
}

// Silence and its end wait for a mute to end: a component told silent before it, back while it
// lasted, is told back when it ends; one gone silent while muted is told silent then.
TEST(SilencePolicyTest, AMuteHoldsSilenceAndItsEndUntilItEnds) {
  Commits c(R"({"receivers":{"chat":{"command":["true"]}},"default":["chat"]})");
  const ComponentId db = c.add("orders-db");
  const ComponentId batch = c.add("batch");
  run_steps(c, {{100, {{"batch", "operational"}}, true, {"silent orders-db -> chat"}}});
  c.muted = {batch, db};
  run_steps(c, {{110, {{"orders-db", "operational"}}, true, {}}, {300, {{"orders-db", "operational"}}, true, {}}});
  c.muted.clear();
  run_steps(c, {{310, {}, true, {"back orders-db -> chat", "silent batch -> chat"}}, {320, {}, true, {}}});
}

TEST(SilencePolicyTest, OnlyComponentsWithAnEnabledRuleWhenTheFileSaysSo) {
  Commits c(R"({"receivers":{"chat":{"command":["true"]}},"default":["chat"],"silence_for":"rules"})");
  c.add("batch-nightly", {}, false);
  c.add("orders-db");
  const ComponentId off = c.add("search");
  for (AlertRule& r : c.state.rules) r.enabled = r.component_id != off;
  run_steps(c, {{100, {}, true, {"silent orders-db -> chat"}}});
}

}  // namespace
}  // namespace velkin_notice_policy::testing
