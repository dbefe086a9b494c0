// velkin's edits on the fixture fleet: each one is read back by velkinctl, which shows what the
// edit promised; a refused edit or a dry run leaves the file as it was.
#include <gtest/gtest.h>

#include "fleet_fixture.hpp"
#include "process.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkin::e2e {
namespace {

namespace fs = std::filesystem;
using velkinctl::e2e::RunResult;

// Fixture for velkin's edits: gtest builds a new instance per test, so each test gets its own
// scratch directory holding a freshly written fleet file, drives the velkin binary, and checks the
// outcome by reading the file back or by asking velkinctl.
class VelkinEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every instant in the tests derives from now_, set 30 seconds before the clock; a start of
    // now_ + 3630 s thus falls about an hour after the real now.
    now_ = Timestamp::now().saturating_add_seconds(-30);
    // The whole fleet is written before each test, so every test starts from the same file
    // whatever earlier tests wrote.
    velkinctl::e2e::write_file(state_path(), write_state(fleet(now_)));
  }
  // The mutes and details files checked below are named from this path by appending ".mutes" and
  // ".details".
  fs::path state_path() const { return dir_ / "velkin.json"; }
  // Runs the velkin binary at VELKIN_PATH in the scratch directory; calls to run without these
  // options run velkinctl instead.
  RunResult velkin(const std::vector<std::string>& args) {
    velkinctl::e2e::RunOptions options;
    options.program = VELKIN_PATH;
    return velkinctl::e2e::run(dir_.path(), args, options);
  }
  // An edit that succeeds; its standard output.
  std::string edit(const std::vector<std::string>& args) {
    // Only success passes: status 0 and nothing on standard error; callers then compare the exact
    // standard output.
    const RunResult r = velkin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // An edit refused with this message, the file untouched.
  void refused(const std::vector<std::string>& args, const std::string& message) {
    // Names the argument list on any failure below, since one test calls this several times.
    SCOPED_TRACE(::testing::PrintToString(args));
    // Snapshot taken first so the last check proves a refusal leaves the file byte for byte as it
    // was.
    const std::string before = velkinctl::e2e::read_file(state_path());
    const RunResult r = velkin(args);
    // A refusal exits 1; a malformed argument exits 2, as the --interval loop checks.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velkin: " + message + "\n");
    EXPECT_EQ(velkinctl::e2e::read_file(state_path()), before);
  }
  // The effective status velkinctl shows for a component.
  std::string effective(const ComponentId& id) {
    // Reads velkinctl's JSON status by string search, which only finds an entry whose "component"
    // key is directly followed by "effective".
    const RunResult r = velkinctl::e2e::run(dir_.path(), {"--json", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto at = r.out.find("\"component\":\"" + id.to_string() + "\",\"effective\":\"");
    // A component with no entry, such as a removed one, reads as "absent".
    if (at == std::string::npos) return "absent";
    // 13 is the length of "effective":" with its quotes, so the substring runs from the value's
    // first character to its closing quote, e.g. Degraded.
    const auto from = r.out.find("\"effective\":\"", at) + 13;
    return r.out.substr(from, r.out.find('"', from) - from);
  }
  // Parses the file into VigilState so tests can check fields that no output shows.
  VigilState load() const { return velkinctl::e2e::load(state_path()); }

  Timestamp now_;
  velkinctl::e2e::ScratchDir dir_;
};

// Removal: refusals first, then a dry run and a forced removal of orders-db, then plain removals
// of components with nothing depending on them.
TEST_F(VelkinEditTest, RemoveTakesAComponentWithWhatIsOnlyItsAndKeepsHistory) {
  // orders-api depends on orders-db, so without --force the removal is refused.
  refused({"rm", "orders-db"},
          "orders-db (d0000000) has dependents: orders-api (a0000000) (--force removes it from "
          "their dependencies)");
  // Two components share the name "twin"; the refusal lists both full identifiers for the user to
  // choose.
  refused({"rm", "twin"},
          "'twin' matches 2 components:\n"
          "  f1000000-0000-4000-8000-000000000006  twin\n"
          "  f2000000-0000-4000-8000-000000000007  twin");
  refused({"rm", "orders-api", "nobody"}, "no component matches 'nobody'");  // all or nothing
  const std::string before = velkinctl::e2e::read_file(state_path());
  // The same report is expected from the dry run and the real run; the dry run only adds a last
  // line.
  const std::string said =
      "removed orders-db (d0000000) with 1 source, 1 rule, 0 windows to come; incident 10000000 "
      "cancelled; "
      "no longer a dependency of orders-api (a0000000)\n";
  // "d000" is a prefix of orders-db's identifier; components print as their first 8 hex digits.
  EXPECT_EQ(edit({"rm", "--force", "--dry-run", "d000"}), said + "dry run: nothing written\n");
  EXPECT_EQ(velkinctl::e2e::read_file(state_path()), before);
  EXPECT_EQ(edit({"rm", "--force", "d000"}), said);
  // Both together need no --force: no one left depends on either.
  EXPECT_EQ(effective(kApi), "Operational");  // no longer degraded by a dependency that is gone
  // orders-db's one source and only rule are gone while its 2 alerts stay, and 6 sources remain.
  const VigilState s = load();
  EXPECT_FALSE(s.components.contains(kDb));
  EXPECT_EQ(s.sources.size(), 6u);
  EXPECT_TRUE(s.rules.empty());
  EXPECT_EQ(s.alerts.size(), 2u);
  // Its open incident is marked Cancelled, with the move as the last timeline entry; an already
  // resolved incident stays Resolved.
  const Incident& cancelled =
      s.incidents.at(*IncidentId::from_str("10000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(cancelled.status, IncidentStatus::Cancelled);
  EXPECT_EQ(cancelled.timeline.back().to, IncidentStatus::Cancelled);
  EXPECT_EQ(s.incidents.at(*IncidentId::from_str("20000000-0000-4000-8000-000000000002")).status,
            IncidentStatus::Resolved);

  // The window to come that listed only it goes; the active and the past ones stay as history.
  EXPECT_EQ(edit({"rm", "b000"}),
            "removed \xE3\x83\xAF\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC (b0000000) with 1 source, 0 "
            "rules, 1 window to come\n");
  // The two windows left, in file order, out of the fixture's three.
  std::vector<std::string> titles;
  for (const auto& w : load().windows) titles.push_back(w.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"disk upgrade", "old"}));
  // In --json the keys come sorted and each removed component is one object; both twins go in one
  // call by their prefixes.
  EXPECT_EQ(edit({"--json", "rm", "f1000000", "f2000000"}),
            "{\"dry_run\":false,\"removed\":[{\"cancelled_incidents\":[],\"dependents\":[],"
            "\"id\":\"f1000000-0000-4000-8000-000000000006\",\"name\":\"twin\",\"rules\":0,"
            "\"sources\":1,\"windows\":0},"
            "{\"cancelled_incidents\":[],\"dependents\":[],\"id\":\"f2000000-0000-4000-8000-"
            "000000000007\",\"name\":\"twin\","
            "\"rules\":0,\"sources\":1,\"windows\":0}]}\n");
  // Seven components at the start, less the four removed.
  EXPECT_EQ(load().components.size(), 3u);
}

// depend and undepend report each target on its own line; a cycle is written anyway, with a note.
TEST_F(VelkinEditTest, DependenciesAreAddedAndDroppedAndACycleIsSaid) {
  // "a000" resolves to orders-api itself, so the self-dependency is caught whether named or by
  // prefix.
  refused({"depend", "orders-api", "a000"}, "orders-api (a0000000) cannot depend on itself");
  // An existing dependency is reported, not refused, and the other target is still added.
  EXPECT_EQ(edit({"depend", "orders-api", "orders-db", "archiver"}),
            "orders-api (a0000000) already depends on orders-db (d0000000)\n"
            "orders-api (a0000000) now depends on archiver (e0000000)\n");
  // orders-db now depends on orders-api while orders-api still depends on orders-db; the cycle is
  // kept.
  EXPECT_EQ(edit({"depend", "orders-db", "orders-api"}),
            "orders-db (d0000000) now depends on orders-api (a0000000)\n"
            "note: a cycle: orders-db (d0000000) -> orders-api (a0000000) -> orders-db (d0000000); "
            "each one failing "
            "degrades the others\n");
  EXPECT_EQ(load().components.at(kDb).dependencies, std::set<ComponentId>{kApi});
  // A target that is not a dependency is reported and the call still succeeds.
  EXPECT_EQ(edit({"undepend", "orders-api", "orders-db", "f1000000"}),
            "orders-api (a0000000) no longer depends on orders-db (d0000000)\n"
            "orders-api (a0000000) does not depend on twin (f1000000)\n");
  // orders-api is Operational once it no longer depends on orders-db.
  EXPECT_EQ(effective(kApi), "Operational");
  // A dependency on a component that is gone is dropped by its identifier.
  VigilState s = load();
  const ComponentId gone = id("99999999-0000-4000-8000-000000000009");
  // The dangling dependency is put in by editing the loaded state and writing the file directly.
  s.components.at(kApi).dependencies.insert(gone);
  velkinctl::e2e::write_file(state_path(), write_state(s));
  // A dependency on an identifier with no component degrades orders-api.
  EXPECT_EQ(effective(kApi), "Degraded");
  // The gone identifier matches no component yet is dropped by its full text; the JSON gives what
  // is left, archiver alone, and only what was dropped.
  EXPECT_EQ(edit({"--json", "undepend", "orders-api", gone.to_string(), "f1000000"}),
            "{\"dependencies\":[\"e0000000-0000-4000-8000-000000000005\"],\"dropped\":[\"" +
                gone.to_string() +
                "\"],\"dry_run\":false,\"id\":\"a0000000-0000-4000-8000-000000000002\"}\n");
  EXPECT_EQ(effective(kApi), "Operational");
}

// A rename and a source's interval and grace, each report giving the old values beside the new.
TEST_F(VelkinEditTest, RenameAndTheSourcesPace) {
  EXPECT_EQ(edit({"rename", "orders-db", "orders-primary"}),
            "renamed orders-db (d0000000) to orders-primary\n");
  // The empty name is refused after the rename, which stays.
  refused({"rename", "orders-primary", ""}, "a name cannot be empty");
  EXPECT_EQ(load().components.at(kDb).name, "orders-primary");
  // 1d and 2h become 86400 s and 7200 s.
  EXPECT_EQ(edit({"source", "archiver", "--interval", "1d", "--grace", "2h"}),
            "archiver (e0000000) source 50000000: every 86400s, grace 7200s (was every 3600s, "
            "grace 600s)\n");
  const HeartbeatSource source =
      load().sources.at(*SourceId::from_str("50000000-0000-4000-8000-000000000005"));
  EXPECT_EQ(source.expected_interval_seconds, 86400);
  EXPECT_EQ(source.grace_period_seconds, 7200);
  refused({"source", "archiver"}, "say --interval, --grace or both");
  // Bounded, so that a beat's instant plus both stays within the years a file holds.
  for (const char* bad : {"0", "3651d", "-5", "5x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(velkin({"source", "archiver", "--interval", bad}).status, 2);
  }
  // 3650d, the largest grace, is 315360000 s, the "was" figure below.
  EXPECT_EQ(velkin({"source", "archiver", "--grace", "3650d"}).status, 0);
  // A component whose source is silent longer than a day and its grace is unknown again.
  VigilState s = load();
  // archiver is made Operational with its last beat two hours before now_.
  s.components.at(kIdle).status = ComponentStatus::Operational;
  s.sources.at(*SourceId::from_str("50000000-0000-4000-8000-000000000005")).last_seen_at =
      now_.saturating_add_seconds(-7200);
  velkinctl::e2e::write_file(state_path(), write_state(s));
  // With grace 0, a 7200 s silence is still within the 86400 s interval, so archiver stays
  // Operational.
  EXPECT_EQ(edit({"source", "archiver", "--grace", "0s"}),
            "archiver (e0000000) source 50000000: every 86400s, grace 0s (was every 86400s, grace "
            "315360000s)\n");
  EXPECT_EQ(effective(kIdle), "Operational");
  // With a 3600 s interval and no grace, the 7200 s silence now makes it Unknown.
  EXPECT_EQ(
      edit({"source", "archiver", "--interval", "1h"}),
      "archiver (e0000000) source 50000000: every 3600s, grace 0s (was every 86400s, grace 0s)\n");
  EXPECT_EQ(effective(kIdle), "Unknown");
}

// reset-sequence needs --yes or -y; with --to it sets the last sequence, without it it also
// forgets the last beat.
TEST_F(VelkinEditTest, ResetSequenceLetsASenderStartAgain) {
  refused({"reset-sequence", "orders-db"},
          "reset-sequence lets through beats that are refused now: confirm with --yes");
  // From 17 to 41 with last_seen_at kept, so beats must now carry more than 41.
  EXPECT_EQ(edit({"reset-sequence", "orders-db", "--to", "41", "--yes"}),
            "orders-db (d0000000) source 50000000: sequence 17 -> 41; the next beat must carry a "
            "larger one\n");
  const SourceId source = *SourceId::from_str("50000000-0000-4000-8000-000000000001");
  EXPECT_EQ(load().sources.at(source).last_sequence, 41u);
  EXPECT_TRUE(load().sources.at(source).last_seen_at);
  // A beat at 41 equals the last sequence and velkinctl refuses it.
  EXPECT_NE(velkinctl::e2e::run(dir_.path(), {"beat", kDb.to_string(), "--sequence", "41"}).status,
            0);
  // Without --to the sequence goes to 0 and last_seen_at is cleared, so the beat at 0 below is
  // taken.
  EXPECT_EQ(edit({"reset-sequence", "orders-db", "-y"}),
            "orders-db (d0000000) source 50000000: sequence 41 -> 0; its last beat forgotten, the "
            "next one is taken "
            "whatever its sequence\n");
  EXPECT_FALSE(load().sources.at(source).last_seen_at);
  const RunResult beat =
      velkinctl::e2e::run(dir_.path(), {"beat", kDb.to_string(), "--sequence", "0"});
  EXPECT_EQ(beat.status, 0) << beat.err;
  // A source never heard takes its first beat whatever its sequence, and is told so.
  EXPECT_EQ(edit({"reset-sequence", "archiver", "--to", "5", "-y"}),
            "archiver (e0000000) source 50000000: sequence 0 -> 5; never heard, so its first beat is "
            "taken whatever its sequence\n");
  const RunResult low = velkinctl::e2e::run(dir_.path(), {"beat", kIdle.to_string(), "--sequence", "1"});
  EXPECT_EQ(low.status, 0) << low.err;
}

TEST_F(VelkinEditTest, AWindowIsPlannedThenActiveAndEndedIsPast) {
  // About an hour after the real now; such a window is upcoming.
  const std::string start = now_.saturating_add_seconds(3600 + 30).to_rfc3339();
  std::string said = edit(
      {"maintenance", "plan", "orders-db", "--start", start, "--for", "2h", "--title", "failover"});
  // The report is "window ", an 8-character identifier from offset 7, then the text from offset
  // 15.
  EXPECT_EQ(said.substr(0, 7), "window ");
  EXPECT_EQ(said.substr(15), " planned for orders-db (d0000000): " + start + " to " +
                                 now_.saturating_add_seconds(3 * 3600 + 30).to_rfc3339() +
                                 " (upcoming)\n");
  const std::string upcoming = said.substr(7, 8);
  // An upcoming window leaves orders-db at its fixture status, MajorOutage.
  EXPECT_EQ(effective(kDb), "MajorOutage");
  // Starts now for 10 minutes over two components, listed as orders-api then orders-db whatever
  // the order given.
  said = edit({"maintenance", "plan", "d000", "orders-api", "--start", "+0s", "--for", "10m"});
  EXPECT_NE(said.find(" planned for orders-api (a0000000), orders-db (d0000000): "),
            std::string::npos)
      << said;
  EXPECT_TRUE(said.ends_with(" (active)\n")) << said;
  const std::string active = said.substr(7, 8);
  // Without --title a window is titled "planned maintenance".
  EXPECT_EQ(load().windows.back().title, "planned maintenance");
  EXPECT_EQ(effective(kDb), "Maintenance");
  EXPECT_EQ(effective(kApi), "Maintenance");

  // Ending a component's maintenance ends its active windows a second ago, kept as history.
  said = edit({"maintenance", "end", "orders-api"});
  EXPECT_TRUE(said.starts_with("window " + active + " 'planned maintenance' ended at ")) << said;
  EXPECT_TRUE(said.ends_with(" (it covered orders-api (a0000000), orders-db (d0000000))\n"))
      << said;
  // With its window ended, orders-db shows MajorOutage again.
  EXPECT_EQ(effective(kDb), "MajorOutage");
  // A second end by component finds no active window and is refused.
  refused({"maintenance", "end", "orders-api"}, "no active window covers orders-api (a0000000)");
  // Ending by the window's identifier is refused too; the instant in the message is read back from
  // the file.
  refused({"maintenance", "end", active},
          "window " + active + " 'planned maintenance' is over already: it ended at " +
              load().windows.back().ends_at.to_rfc3339());
  // One to come is cancelled: nothing of it happened.
  EXPECT_EQ(edit({"maintenance", "end", upcoming}),
            "window " + upcoming +
                " 'failover' cancelled: it had not begun (it covered orders-db (d0000000))\n");
  // The cancelled window is gone while the ended one stays: the fixture's three plus the two
  // planned, less one.
  EXPECT_EQ(load().windows.size(), 4u);
  // The start accepts an RFC 3339 time, +DURATION or now; other words are refused.
  refused({"maintenance", "plan", "orders-db", "--start", "yesterday", "--for", "1h"},
          "not a start: 'yesterday' (an RFC 3339 time, +DURATION from now, or now)");
  // Two hours ago for an hour would end an hour ago, so it is refused.
  refused({"maintenance", "plan", "orders-db", "--start",
           now_.saturating_add_seconds(-7200).to_rfc3339(), "--for", "1h"},
          "the window would be over already: it ends at " +
              now_.saturating_add_seconds(-3600).to_rfc3339());
  // Two days from the last day of 9999 passes the latest instant the file can hold.
  refused({"maintenance", "plan", "orders-db", "--start", "9999-12-31T00:00:00Z", "--for", "2d"},
          "the window would end after 9999-12-31T23:59:59Z");
}

// Rules: an add that would page twice is refused without --duplicate, and removing a rule keeps
// the alerts it fired.
TEST_F(VelkinEditTest, RulesAreAddedTunedSwitchedAndRemoved) {
  // Defaults would repeat enabled rule 30000000 on orders-db: same statuses, same target.
  refused({"rule", "add", "orders-db"},
          "orders-db (d0000000) has an enabled rule firing on the same statuses to the same "
          "target: --duplicate adds "
          "another, which pages twice");
  // Only degraded and worse fire, so a trigger at unknown is refused.
  refused(
      {"rule", "set", "3000", "--trigger", "unknown"},
      "a rule at unknown would never fire: only degraded, partial_outage and major_outage fire");
  refused({"rule", "set", "3000"}, "say --cooldown, --trigger or --severity");
  refused({"rule", "rm", "4000"}, "no rule matches '4000'");
  // 1h becomes 3600 s; the report gives the earlier trigger, severity and cooldown.
  EXPECT_EQ(edit({"rule", "set", "3000", "--cooldown", "1h", "--severity", "critical"}),
            "rule 30000000 (orders-db (d0000000)): degraded or worse, severity critical, cooldown "
            "3600s (was degraded or "
            "worse, severity major, cooldown 300s)\n");
  // A major_outage trigger differs from the existing rule, so no --duplicate is needed.
  std::string said =
      edit({"rule", "add", "orders-db", "--trigger", "major_outage", "--cooldown", "1h"});
  EXPECT_TRUE(said.ends_with(
      " added for orders-db (d0000000): major outage or worse, severity major, cooldown 3600s\n"))
      << said;
  EXPECT_EQ(load().rules.size(), 2u);
  // The rule at index 0 holds the 1h cooldown set above.
  EXPECT_EQ(load().rules[0].cooldown_seconds, 3600);
  // Disabled, the rule fires nothing; enabled and past its cooldown, it fires.
  EXPECT_EQ(edit({"rule", "disable", "3000"}),
            "rule 30000000 (orders-db (d0000000), degraded or worse) disabled\n");
  // Disabling again only reports "was disabled" and still succeeds.
  EXPECT_EQ(edit({"rule", "disable", "3000"}),
            "rule 30000000 (orders-db (d0000000), degraded or worse) was disabled\n");
  said = edit({"rule", "add", "orders-db"});  // no enabled rule like it now
  // The report begins "rule " (5 characters), then the 8-character identifier.
  const std::string third = said.substr(5, 8);
  EXPECT_EQ(
      edit({"rule", "rm", third}),
      "rule " + third +
          " (orders-db (d0000000), degraded or worse) removed; the alerts it fired (0) stay\n");
  // Total 3: the fixture's 2 alerts plus 1 fired now.
  EXPECT_EQ(velkinctl::e2e::run(dir_.path(), {"--json", "alert-eval"}).out,
            "{\"fired\":1,\"total\":3}\n");  // the new one
  // A rule is matched by its full identifier as well as by a prefix.
  EXPECT_EQ(edit({"rule", "enable", "30000000-0000-4000-8000-000000000003"}),
            "rule 30000000 (orders-db (d0000000), degraded or worse) enabled\n");
  // --duplicate adds the same rule as 30000000 despite the clash.
  EXPECT_EQ(edit({"rule", "add", "orders-db", "--duplicate"}).substr(0, 5), "rule ");
  EXPECT_EQ(velkinctl::e2e::run(dir_.path(), {"--json", "alert-eval"}).out,
            "{\"fired\":1,\"total\":4}\n");  // the duplicate
  // Rule 30000000's 2 alerts are kept though the rule is removed.
  EXPECT_EQ(edit({"rule", "rm", "3000"}),
            "rule 30000000 (orders-db (d0000000), degraded or worse) removed; the alerts it fired "
            "(2) stay\n");
  // All four alerts remain with both rules removed.
  EXPECT_EQ(load().alerts.size(), 4u);
}

// velkinctl's commands, on components and incidents named as velkin names them.
TEST_F(VelkinEditTest, AddBeatAndIncidentsRunVelkinctlsHandlers) {
  // The report holds "component <id>, source", from which the new identifier is cut.
  const std::string added = edit({"add", "billing", "--kind", "worker", "--depends-on", "orders-api"});
  EXPECT_TRUE(added.starts_with("added billing (")) << added;
  const std::string billing_id = velkinctl::e2e::between(added, "component ", ", source");
  // A second component of the same name is refused, quoting the first one's full identifier.
  refused({"add", "billing"}, "a component is named 'billing' already: " + billing_id);
  refused({"add", "x", "--depends-on", "nothing"}, "no component matches 'nothing'");
  refused({"add", "x", "--kind", "toaster"}, "unknown component kind 'toaster'");
  // Without a sequence, the source's last + 1, as velkind takes a beat.
  const ComponentId billing = *ComponentId::from_str(billing_id);
  // The first beat takes sequence 1, the last 0 plus 1; the status given as "Degraded" is printed
  // as "degraded".
  EXPECT_EQ(edit({"beat", "billing", "--status", "Degraded"}), "beat accepted — billing (" + billing_id.substr(0, 8) + ") is degraded\n");
  // The second beat takes sequence 2 and, with no --status, reports operational.
  EXPECT_EQ(edit({"--json", "beat", "billing"}),
            "{\"component\":\"" + billing_id + "\",\"dry_run\":false,\"name\":\"billing\",\"status\":\"operational\"}\n");
  // An explicit 2 is not above the last seen 2, so it is refused and nothing changes.
  refused({"beat", "billing", "--sequence", "2"}, "stale heartbeat: sequence 2 <= last seen 2");
  // billing's source holds sequence 2 from the two accepted beats.
  for (const auto& [id, source] : load().sources) {
    if (source.component_id == billing) {
      EXPECT_EQ(source.last_sequence, 2u);
    }
  }
  EXPECT_EQ(effective(billing), "Operational");

  // An operational component needs no incident; the command says so and still succeeds.
  EXPECT_EQ(edit({"incident", "open", "billing"}), "no incident needed (status not alertable, or one already open)\n");
  edit({"beat", "billing", "--status", "major_outage"});
  // After a major outage beat an incident opens; its full 36-character identifier is cut from the
  // report.
  const std::string opened = edit({"incident", "open", "billing"});
  const std::string incident = velkinctl::e2e::between(opened, "incident ", " opened");
  ASSERT_EQ(incident.size(), 36u) << opened;
  // A 6-character prefix is enough to name the incident.
  EXPECT_EQ(edit({"incident", "move", incident.substr(0, 6), "investigating"}), "incident " + incident + " → Investigating\n");
  refused({"incident", "move", incident, "bogus"}, "unknown incident status 'bogus'");
  // The fixture's incident 10000000 is Acknowledged and cannot move back to Open.
  refused({"incident", "move", "10000000-0000-4000-8000-000000000001", "open"},
          "invalid incident transition Acknowledged -> Open");
  EXPECT_EQ(load().incidents.at(*IncidentId::from_str(incident)).status, IncidentStatus::Investigating);
}

TEST_F(VelkinEditTest, AckAcknowledgesARulesAlertsByRuleOrComponent) {
  // 9999 matches no rule and no component.
  refused({"ack", "9999"}, "no rule or component matches '9999'");
  // -n is the dry run: the 2 alerts are counted but the first stays unacknowledged.
  EXPECT_EQ(velkin({"ack", "-n", "3000"}).out,
            "acknowledged 2 alerts of rule 30000000 (orders-db (d0000000), degraded or worse)\n"
            "dry run: nothing written\n");
  EXPECT_FALSE(load().alerts[0].acknowledged);
  // Naming the component acknowledges the alerts of its rules and lists those rules.
  EXPECT_EQ(edit({"--json", "ack", "orders-db"}),
            "{\"acknowledged\":2,\"dry_run\":false,\"rules\":[\"30000000-0000-4000-8000-000000000003\"]}\n");
  for (const auto& alert : load().alerts) EXPECT_TRUE(alert.acknowledged);
  // orders-api has no unacknowledged alert; this still succeeds.
  EXPECT_EQ(edit({"ack", "orders-api"}), "nothing to acknowledge: no alert of orders-api is unacknowledged\n");
}

TEST_F(VelkinEditTest, MutesAreKeptBesideTheStateFile) {
  const std::string before = velkinctl::e2e::read_file(state_path());
  // Mutes go to this file, never into the state file, as the last check shows.
  const fs::path mutes = dir_ / "velkin.json.mutes";
  // With no --for the mute is refused, with an example duration.
  EXPECT_EQ(velkin({"mute", "orders-db"}).err, "velkin: say for how long: --for 2h, say\n");
  // A dry run prints the mute and creates no mutes file.
  EXPECT_TRUE(velkin({"mute", "-n", "orders-db", "--for", "1h"}).out.ends_with(")\ndry run: nothing written\n"));
  EXPECT_FALSE(fs::exists(mutes));
  const std::string said = edit({"mute", "orders-db", "--for", "2h", "--comment", "failover"});
  ASSERT_TRUE(said.starts_with("muted orders-db (d0000000) until ")) << said;
  // The mute's 8-character identifier follows "(mute " in the report.
  const std::string id = said.substr(said.find("(mute ") + 6, 8);
  edit({"mute", "orders-api", "--for", "1h", "--by", "ana"});
  // The list is a table: mute identifier, covered component, end time, who muted, then the
  // comment.
  const std::string listed = edit({"mute", "ls"});
  EXPECT_TRUE(listed.starts_with("MUTE      COVERS                 UNTIL                 BY")) << listed;
  EXPECT_NE(listed.find(id + "  orders-db (d0000000)   "), std::string::npos) << listed;
  EXPECT_NE(listed.find("  failover\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("  ana  "), std::string::npos) << listed;
  // Unmuting by identifier names the component and the mute.
  EXPECT_EQ(edit({"unmute", id}), "unmuted orders-db (d0000000) (mute " + id + ")\n");
  // With its mute gone, orders-db has none of its own, so unmuting it by name is refused.
  refused({"unmute", "orders-db"}, "orders-db (d0000000) has no mute of its own (velkin mute ls lists the mutes)");
  refused({"unmute", "nothing-here"}, "no mute or component matches 'nothing-here'");
  EXPECT_TRUE(edit({"--json", "mute", "ls"}).starts_with(
      "[{\"by\":\"ana\",\"comment\":\"\",\"component\":\"a0000000-0000-4000-8000-000000000002\",\"from\":\""));  // only the API's
  // By what matches: a name glob, a kind, labels (all that a mute gives).
  const std::string globbed = edit({"mute", "--name", "orders-*", "--for", "1h"});
  EXPECT_TRUE(globbed.starts_with("muted name orders-* until ")) << globbed;
  EXPECT_TRUE(globbed.ends_with("): 2 components now\n")) << globbed;
  // The label is kept in the details file and is matched by the next mute.
  edit({"set", "archiver", "-l", "team=storage"});
  // Kind backup_job with label team=storage matches 1 component.
  EXPECT_TRUE(edit({"mute", "--kind", "backup_job", "-l", "team=storage", "--for", "1h"}).ends_with("): 1 component now\n"));
  EXPECT_TRUE(edit({"mute", "-l", "team=nobody", "--for", "1h"}).ends_with("): 0 components now\n"));
  // A named component cannot be mixed with a match by kind.
  refused({"mute", "orders-db", "--kind", "api", "--for", "1h"}, "a mute names one component, or matches by --name, --kind and -l");
  refused({"mute", "--for", "1h"}, "say what to mute: a component (velkin mute REF --for 2h), or --name GLOB, --kind KIND, -l KEY=VALUE");
  EXPECT_EQ(velkinctl::e2e::read_file(state_path()), before);  // the state file is not touched
}

// A component's details live beside the state file: velkinctl's saves and velkin's other edits
// keep them, a rename keeps them, export and import carry them, and a removal takes them.
TEST_F(VelkinEditTest, DetailsLiveBesideTheStateAndGoWithTheirComponent) {
  // The details file is the state path plus ".details".
  const fs::path details = dir_ / "velkin.json.details";
  // Several fields in one call, reported in the order given; 99.95% is stored as 99.95.
  EXPECT_EQ(edit({"set", "orders-db", "-l", "team=payments", "--label", "env=prod", "--owner", "dba@example.com",
                  "--display-name", "Orders database", "--slo", "99.95%"}),
            "orders-db (d0000000): label team=payments, label env=prod, owner dba@example.com, display name "
            "Orders database, availability target 99.95%\n");
  edit({"set", "orders-api", "-l", "team=payments"});
  edit({"set", "archiver", "-l", "team=storage"});
  // "Team Name" holds a space, outside the allowed characters.
  refused({"set", "orders-db", "-l", "Team Name=x"},
          "a label's key is 1 to 63 letters, digits, '.', '_', '-' or '/', beginning with a letter or a digit, not "
          "'Team Name'");
  // 101 is above 100, so the target is refused.
  refused({"set", "orders-db", "--slo", "101"}, "an availability target is a percentage above 0 and at most 100, such as 99.9, not '101'");
  refused({"set", "orders-db"},
          "say what to set: --label KEY=VALUE, --unlabel KEY, --owner, --description, --display-name or --slo");
  // Removing the only label leaves archiver with none.
  EXPECT_EQ(edit({"set", "archiver", "--unlabel", "team"}), "archiver (e0000000): no label team\n");
  const std::string state_before = velkinctl::e2e::read_file(state_path());

  // Others' writes keep them; listings select by them.
  ASSERT_EQ(velkinctl::e2e::run(dir_.path(), {"alert-eval"}).status, 0);
  edit({"rename", "orders-db", "orders-primary"});
  // A comma joins selectors, team=payments and env!=prod: orders-api passes, orders-primary, in
  // prod, does not.
  const std::string api_only = edit({"ls", "-l", "team=payments,env!=prod", "-w"});
  EXPECT_EQ(api_only.find("\norders-primary"), std::string::npos) << api_only;
  EXPECT_NE(api_only.find("\norders-api"), std::string::npos) << api_only;
  const std::string selected = edit({"ls", "-l", "team=payments"});
  EXPECT_NE(selected.find("orders-primary"), std::string::npos) << selected;
  EXPECT_NE(selected.find("orders-api"), std::string::npos) << selected;
  EXPECT_EQ(selected.find("archiver"), std::string::npos) << selected;
  // The renamed component shows its details, labels in key order, under "details".
  const std::string shown = edit({"--json", "show", "orders-primary"});
  EXPECT_NE(shown.find("\"details\":{\"display_name\":\"Orders database\",\"labels\":{\"env\":\"prod\",\"team\":"
                       "\"payments\"},\"owner\":\"dba@example.com\",\"slo\":99.95}"),
            std::string::npos)
      << shown;
  // The state file did change, yet the details survived.
  EXPECT_NE(state_before, velkinctl::e2e::read_file(state_path()));

  // Exported beside the file, and imported with it.
  edit({"export", "-o", "copy.json"});
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "copy.json.details"), velkinctl::e2e::read_file(details));

  // A removal takes a component's details; the file holds no others' either.
  edit({"rm", "--force", "orders-primary"});
  // orders-db's details are gone from the file while orders-api's remain.
  const std::string left = velkinctl::e2e::read_file(details);
  EXPECT_EQ(left.find("d0000000"), std::string::npos) << left;
  EXPECT_NE(left.find("a0000000"), std::string::npos) << left;
}

}  // namespace
}  // namespace velkin::e2e
