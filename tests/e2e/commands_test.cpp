/*
 * Runs the command-line program end to end for each subcommand and then reads the saved document
 * back through state() and read_file. ok yields a successful run's output, and fails is given the
 * message a run must fail with. The tests pin the exact text and --json output, the fields each
 * subcommand writes, whether a run saves at all, and the error text for bad input. They also check
 * that names with quotes, escapes and control characters round-trip exactly and print only as
 * escapes.
 */
#include <algorithm>
#include <set>

#include "fixture.hpp"

namespace velkinctl::e2e {
namespace {

using namespace velkin_contracts;
using CommandsTest = VelkinctlTest;

// The document status saves when no file exists: two-space indent, every collection present and
// empty, and no trailing newline.
constexpr const char* kEmptyDocument =
    "{\n  \"components\": {},\n  \"sources\": {},\n  \"metadata_allowlist\": {},\n"
    "  \"incidents\": {},\n  \"rules\": [],\n  \"alerts\": [],\n  \"windows\": []\n}";

// On a missing file, summary prints all zeros in both forms and leaves the directory empty, since
// it never saves.
TEST_F(CommandsTest, SummaryOnNoFilePrintsZerosAndCreatesNothing) {
  EXPECT_EQ(ok({"summary"}), "components 0 \xC2\xB7 open incidents 0 \xC2\xB7 rules 0 \xC2\xB7 "
                             "alerts 0 \xC2\xB7 windows 0\n");
  // Compact JSON on one line, with keys in alphabetical order.
  EXPECT_EQ(ok({"--json", "summary"}),
            "{\"alerts\":0,\"components\":0,\"open_incidents\":0,\"rules\":0,\"windows\":0}\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// With no components, status prints a lone newline or [] but, unlike summary, still saves and so
// creates the empty document.
TEST_F(CommandsTest, StatusOnNoFileWritesTheEmptyDocument) {
  EXPECT_EQ(ok({"status"}), "\n");
  EXPECT_EQ(read_file(state_path()), kEmptyDocument);
  EXPECT_EQ(ok({"--json", "status"}), "[]\n");
}

// Checks every field component-add sets, then a second add with a kind and a dependency, then both
// failure messages.
TEST_F(CommandsTest, ComponentAddRegistersComponentSourceAndAllowlist) {
  const std::string out = ok({"component-add", "api"});
  // kUuid is the fixture's pattern for one id; the two ids are then cut out of the line with
  // between.
  EXPECT_TRUE(std::regex_match(out, std::regex(std::string("component (") + kUuid +
                                                ") registered \\(source (" + kUuid + ")\\)\n")))
      << out;
  const std::string id = between(out, "component ", " registered");
  const std::string source = between(out, "(source ", ")");
  VigilState s = state();
  ASSERT_EQ(s.components.size(), 1u);
  const VigilComponent c = s.components.begin()->second;
  EXPECT_EQ(c.component_id.to_string(), id);
  EXPECT_EQ(c.contract_version, 1);
  EXPECT_EQ(c.product_id.str(), "saltline");
  EXPECT_EQ(c.name, "api");
  EXPECT_EQ(c.component_type, ComponentType::Api);
  // register_component never sets a region, so it stays empty.
  EXPECT_EQ(c.region, std::nullopt);
  EXPECT_EQ(c.status, ComponentStatus::Unknown);
  EXPECT_TRUE(c.dependencies.empty());
  EXPECT_EQ(c.created_at, c.updated_at);  // one clock reading per run
  const HeartbeatSource src = s.sources.begin()->second;
  EXPECT_EQ(src.source_id.to_string(), source);
  EXPECT_EQ(src.component_id, c.component_id);
  // These come from the same defaults that component-add's help line prints.
  EXPECT_EQ(src.expected_interval_seconds, 60);
  EXPECT_EQ(src.grace_period_seconds, 30);
  EXPECT_EQ(src.last_seen_at, std::nullopt);
  // A source that has never been heard from has no last_seen_at and sequence 0, so its first beat
  // needs sequence 1 or more.
  EXPECT_EQ(src.last_sequence, 0u);
  EXPECT_EQ(s.metadata_allowlist.begin()->second, std::set<std::string>{"queue_depth"});

  // The same name again is a second, independent component; a dependency must exist.
  const std::string json = ok({"--json", "component-add", "api", "--kind", "external_dependency",
                               "--depends-on", id});
  EXPECT_TRUE(std::regex_match(json, std::regex(std::string("\\{\"component\":\"") + kUuid +
                                                 "\",\"source\":\"" + kUuid + "\"\\}\n")))
      << json;
  s = state();
  const VigilComponent& second = s.components.at(*ComponentId::from_str(between(json, "component\":\"", "\"")));
  EXPECT_EQ(second.component_type, ComponentType::ExternalDependency);
  // The second component depends on the first, so the single-entry dependency set holds the first
  // id.
  EXPECT_EQ(second.dependencies, std::set{c.component_id});

  // The kind is case-sensitive, and the dependency id below names nothing in the document.
  fails({"component-add", "x", "--kind", "Api"}, "unknown component kind 'Api'");
  const std::string missing = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  fails({"component-add", "x", "--depends-on", missing}, "dependency " + missing + " does not exist");
}

// Beats need strictly rising sequence numbers. A beat without --status reports operational, as the
// JSON line shows.
TEST_F(CommandsTest, BeatWritesTheReportedStatus) {
  const std::string id = add_component("api");
  EXPECT_EQ(ok({"beat", id, "--status", "degraded", "--sequence", "1"}),
            "beat accepted \xE2\x80\x94 " + id + " is degraded\n");
  const VigilComponent c = state().components.begin()->second;
  EXPECT_EQ(c.status, ComponentStatus::Degraded);
  // An accepted beat stamps the source's last_seen_at and the component's updated_at with the same
  // clock reading.
  EXPECT_EQ(state().sources.begin()->second.last_seen_at, c.updated_at);
  EXPECT_EQ(ok({"--json", "beat", id, "--sequence", "2"}),
            "{\"component\":\"" + id + "\",\"status\":\"operational\"}\n");
  EXPECT_EQ(ok({"beat", id, "--status", "disabled", "--sequence", "3"}),
            "beat accepted \xE2\x80\x94 " + id + " is disabled\n");

  // Repeating sequence 3 fails because 3 is not greater than the last seen 3.
  fails({"beat", id, "--sequence", "3"}, "stale heartbeat: sequence 3 <= last seen 3");
  // Status text is case-sensitive too, so "Degraded" is unknown where "degraded" works.
  fails({"beat", id, "--status", "Degraded", "--sequence", "9"}, "unknown status 'Degraded'");
  // The source lookup comes before the status text.
  fails({"beat", "67e55044-10b1-426f-9247-bb680e5fe0c8", "--status", "bogus", "--sequence", "9"},
        "no heartbeat source for that component");
}

// Adds c, a and b, puts c in major outage, then adds d depending on c and lets d beat as
// operational.
TEST_F(CommandsTest, StatusListsInIdentifierOrderAfterTheFreshnessPass) {
  std::vector<std::string> ids;
  for (const char* name : {"c", "a", "b"}) ids.push_back(add_component(name));
  ok({"beat", ids[0], "--status", "major_outage", "--sequence", "1"});
  const std::string dependant = add_component("d", {"--depends-on", ids[0]});
  ok({"beat", dependant, "--sequence", "1"});
  ids.push_back(dependant);
  std::vector<std::string> sorted = ids;
  // The expected order is the sorted id text, not the order in which the components were added.
  std::sort(sorted.begin(), sorted.end());

  VigilState s = state();
  std::string text, json = "[";
  for (const auto& id : sorted) {
    const VigilComponent& c = s.components.at(*ComponentId::from_str(id));
    // d reports operational but shows Degraded because its dependency c is down, while raw keeps
    // the stored status.
    const std::string effective = id == dependant ? "Degraded" : std::string(label(c.status));
    text += id + "  " + c.name + "  " + effective + "\n";
    // Each JSON row has the keys in alphabetical order: component, effective, name, raw.
    json += std::string(json.size() > 1 ? "," : "") + "{\"component\":\"" + id + "\",\"effective\":\"" +
            effective + "\",\"name\":\"" + c.name + "\",\"raw\":\"" + std::string(label(c.status)) + "\"}";
  }
  EXPECT_EQ(ok({"status"}), text);
  EXPECT_EQ(ok({"--json", "status"}), json + "]\n");
  // Never-heard components were marked unknown, all at one instant.
  s = state();
  std::set<std::string> stamps;
  for (const auto& [id, c] : s.components) {
    if (c.name == "a" || c.name == "b") {
      EXPECT_EQ(c.status, ComponentStatus::Unknown);
      stamps.insert(c.updated_at.to_rfc3339());
    }
  }
  // Exactly one distinct stamp shows that the whole freshness pass used a single clock reading.
  EXPECT_EQ(stamps.size(), 1u);
}

// Takes one incident from open through acknowledged and investigating to resolved, with the
// refused moves checked in between.
TEST_F(CommandsTest, IncidentsOpenAndMove) {
  const std::string id = add_component("api");
  ok({"beat", id, "--status", "degraded", "--sequence", "1"});
  const std::string opened = ok({"incident-open", id});
  ASSERT_TRUE(std::regex_match(opened, std::regex(std::string("incident (") + kUuid + ") opened\n")))
      << opened;
  const std::string incident = between(opened, "incident ", " opened");
  // A second open finds the incident already open and opens nothing; in JSON that is null.
  EXPECT_EQ(ok({"incident-open", id}), "no incident needed (status not alertable, or one already open)\n");
  EXPECT_EQ(ok({"--json", "incident-open", id}), "{\"incident\":null}\n");
  // The title joins the component name and the label of the status that prompted it.
  EXPECT_EQ(state().incidents.begin()->second.title, "api is Degraded");

  EXPECT_EQ(ok({"incident-move", incident, "acknowledged"}),
            "incident " + incident + " \xE2\x86\x92 Acknowledged\n");
  EXPECT_EQ(ok({"--json", "incident-move", incident, "investigating"}),
            "{\"incident\":\"" + incident + "\",\"status\":\"Investigating\"}\n");
  // Investigating may not go back to Open, and after Resolved even Cancelled is refused.
  fails({"incident-move", incident, "open"}, "invalid incident transition Investigating -> Open");
  fails({"incident-move", incident, "Resolved"}, "unknown incident status 'Resolved'");
  ok({"incident-move", incident, "resolved"});
  fails({"incident-move", incident, "cancelled"}, "invalid incident transition Resolved -> Cancelled");
  const std::string other = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The two lookups fail with different messages: unknown incident for the move, unknown component
  // for the open.
  fails({"incident-move", other, "resolved"}, "unknown incident " + other);
  fails({"incident-open", other}, "unknown component " + other);
  const Incident i = state().incidents.begin()->second;
  // Four entries: the opening plus the three accepted moves. The refused moves add nothing.
  EXPECT_EQ(i.timeline.size(), 4u);
  EXPECT_EQ(i.status, IncidentStatus::Resolved);
}

// Covers the window length taken from minutes, negative and zero lengths, the default, saturation
// far ahead, and the range check.
TEST_F(CommandsTest, MaintenanceWindows) {
  const std::string id = add_component("api");
  const std::string out = ok({"maintenance", id, "--minutes", "30"});
  ASSERT_TRUE(std::regex_match(out, std::regex(std::string("maintenance window (") + kUuid +
                                                ") open for 30m\n")))
      << out;
  MaintenanceWindow w = state().windows.back();
  EXPECT_EQ(w.window_id.to_string(), between(out, "window ", " open"));
  EXPECT_EQ(w.title, "planned maintenance");
  EXPECT_EQ(w.affected_components, std::set{*ComponentId::from_str(id)});
  // 30 minutes gives 1800 seconds between start and end.
  EXPECT_EQ(w.ends_at.unix_seconds() - w.starts_at.unix_seconds(), 1800);

  // --minutes=-30 is accepted and yields a window that ends 1800 seconds before it starts.
  const std::string json = ok({"--json", "maintenance", id, "--minutes=-30", "--title", "past"});
  EXPECT_TRUE(std::regex_match(json, std::regex(std::string("\\{\"window\":\"") + kUuid + "\"\\}\n")));
  w = state().windows.back();
  EXPECT_EQ(w.title, "past");
  EXPECT_EQ(w.ends_at.unix_seconds() - w.starts_at.unix_seconds(), -1800);
  ok({"maintenance", id});
  w = state().windows.back();
  // Without --minutes the default applies, here 60 minutes, or 3600 seconds.
  EXPECT_EQ(w.ends_at.unix_seconds() - w.starts_at.unix_seconds(), 3600);
  EXPECT_NE(ok({"maintenance", id, "--minutes", "0"}).find(" open for 0m\n"), std::string::npos);
  // Far in the future saturates at the last representable instant.
  ok({"maintenance", id, "--minutes", "100000000000"});
  // 100000000000 minutes is 6e12 seconds, which does not overflow the multiply, so the end
  // saturates and still has an RFC 3339 form.
  EXPECT_NE(read_file(state_path()).find("\"ends_at\": \"9999-12-31T23:59:59.999999999Z\""),
            std::string::npos);

  const std::string other = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  fails({"maintenance", other}, "unknown component " + other);
  // The int64 minimum and 153722867280912931 both overflow minutes x 60; the latter is just above
  // the int64 maximum divided by 60. -1100000000 minutes is about 2091 years back, so it ends
  // before year 0000.
  for (const char* minutes : {"-9223372036854775808", "153722867280912931", "-1100000000"}) {
    fails({"maintenance", id, std::string("--minutes=") + minutes},
          std::string("minutes ") + minutes +
              " is out of range: the window would end outside the years 0000 to 9999");
  }
  // The windows opened above that have not yet ended put the component in Maintenance in the
  // status text.
  EXPECT_NE(ok({"status"}).find("Maintenance"), std::string::npos);
}

// Checks the defaults a new rule gets, firing on partial outage, the cooldown, and the final
// counts in summary.
TEST_F(CommandsTest, AlertRulesAndEvaluation) {
  const std::string id = add_component("api");
  // With no rules yet, nothing can fire.
  EXPECT_EQ(ok({"alert-eval"}), "0 alert(s) fired (0 total)\n");
  const std::string out = ok({"alert-add", id});
  ASSERT_TRUE(std::regex_match(out, std::regex(std::string("alert rule (") + kUuid + ") added\n")));
  const AlertRule rule = state().rules.back();
  EXPECT_EQ(rule.rule_id.to_string(), between(out, "rule ", " added"));
  EXPECT_EQ(rule.name, "degraded-or-worse");
  EXPECT_TRUE(rule.enabled);
  EXPECT_EQ(rule.trigger_at, ComponentStatus::Degraded);
  EXPECT_EQ(rule.severity, IncidentSeverity::Major);
  EXPECT_EQ(rule.cooldown_seconds, 300);
  // The notify target is saved as an object tagged by its own target field.
  EXPECT_EQ(rule.target, NotifyTarget(KeldeskNotification{}));
  EXPECT_NE(read_file(state_path()).find("\"target\": {\n        \"target\": \"keldesk_notification\"\n"),
            std::string::npos);

  ok({"beat", id, "--status", "partial_outage", "--sequence", "1"});
  EXPECT_EQ(ok({"alert-eval"}), "1 alert(s) fired (1 total)\n");
  // The second evaluation falls within the 300-second cooldown, so the rule stays quiet and the
  // total stays at 1.
  EXPECT_EQ(ok({"--json", "alert-eval"}), "{\"fired\":0,\"total\":1}\n");  // cooldown
  const AlertEvent e = state().alerts.back();
  EXPECT_EQ(e.status_seen, ComponentStatus::PartialOutage);
  EXPECT_FALSE(e.acknowledged);
  // Only the prefix is compared, because the rule id differs on every run.
  EXPECT_EQ(ok({"--json", "alert-add", id}).substr(0, 9), "{\"rule\":\"");
  fails({"alert-add", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        "unknown component 67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Two rules come from the two alert-add runs, and the one alert from the first evaluation.
  EXPECT_EQ(ok({"summary"}), "components 1 \xC2\xB7 open incidents 0 \xC2\xB7 rules 2 \xC2\xB7 "
                             "alerts 1 \xC2\xB7 windows 0\n");
}

// Compares both content and modification time, so even rewriting identical bytes would fail this
// test.
TEST_F(CommandsTest, SummaryNeverWrites) {
  const std::string id = add_component("api");
  const std::string before = read_file(state_path());
  const auto mtime = std::filesystem::last_write_time(state_path());
  EXPECT_EQ(ok({"--json", "summary"}),
            "{\"alerts\":0,\"components\":1,\"open_incidents\":0,\"rules\":0,\"windows\":0}\n");
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_EQ(std::filesystem::last_write_time(state_path()), mtime);
}

TEST_F(CommandsTest, HostileTextIsStoredExactlyAndPrintedVisibly) {
  // The name mixes quotes, a backslash, a tab, control bytes and non-ASCII UTF-8.
  const std::string name = "a \"quoted\" \\ name\twith\x01" "control\x1b and \xC3\xA9\xE2\x9C\x93 /";
  const std::string id = add_component(name);
  EXPECT_EQ(state().components.begin()->second.name, name);
  // The file escapes quotes, the backslash, the tab and the control bytes in JSON style and keeps
  // the UTF-8 bytes unchanged.
  EXPECT_NE(read_file(state_path()).find(
                "\"name\": \"a \\\"quoted\\\" \\\\ name\\twith\\u0001control\\u001b and \xC3\xA9\xE2\x9C\x93 /\""),
            std::string::npos);
  // The text line shows control characters as escapes; the file and --json keep the exact text.
  EXPECT_EQ(ok({"status"}), id + "  a \"quoted\" \\ name\\twith\\x01control\\x1b and \xC3\xA9\xE2\x9C\x93 /  Unknown\n");
  // The --json output escapes the name exactly as the file does.
  EXPECT_EQ(ok({"--json", "status"}),
            "[{\"component\":\"" + id + "\",\"effective\":\"Unknown\",\"name\":\"a \\\"quoted\\\" \\\\ "
            "name\\twith\\u0001control\\u001b and \xC3\xA9\xE2\x9C\x93 /\",\"raw\":\"Unknown\"}]\n");
}

// Each case writes an escaped name straight into the saved file, so the text line can be checked
// on characters that never pass through the command line.
TEST_F(CommandsTest, StatusLinesCannotBeForgedByNames) {
  const struct {
    std::string name;  // as the state file holds it, escaped
    std::string shown;
  } cases[] = {
      {R"(db\nffffffff-0000-4000-8000-000000000000  x  Operational)",
       R"(db\nffffffff-0000-4000-8000-000000000000  x  Operational)"},
      {R"(cr\rtab\t)", R"(cr\rtab\t)"},
      {R"(nul\u0000\u001f\u007f)", R"(nul\x00\x1f\x7f)"},
      {R"(c1 \u0085\u009f, not \u00a0)", "c1 \\x85\\x9f, not \xC2\xA0"},
      {R"(\u001b[31mred\u001b[0m \\)", R"(\x1b[31mred\x1b[0m \)"},
  };
  // The placeholder gives a unique piece of text to replace in the file.
  const std::string id = add_component("placeholder");
  const std::string file = read_file(state_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Every round starts from the same original file, so the cases do not build on one another.
    write_file(state_path(), std::regex_replace(file, std::regex("placeholder"), c.name));
    const std::string name = state().components.begin()->second.name;
    EXPECT_EQ(ok({"status"}), id + "  " + c.shown + "  Unknown\n");
    // The status run saves, yet the name read back is the one loaded before it.
    EXPECT_EQ(state().components.begin()->second.name, name);
  }
}

}  // namespace
}  // namespace velkinctl::e2e
