/*
 * Runs velkin, and in places velkin-page, against the fixture fleet written as velkin.json, and
 * compares their text and JSON output byte for byte. SetUp writes the fleet fresh for each test,
 * anchored 30 s back, so t() renders the same RFC 3339 instants the programs print. Runs made
 * through VelkinTest::velkin also check that the program only reads: the state file's bytes and
 * mtime stay, and no other entry appears beside it. Tests that need a different fleet change a
 * copy from fleet() and rewrite the file before running.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fleet_fixture.hpp"
#include "process.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace velkin_contracts;
using velkinctl::e2e::RunResult;

// Holds a scratch directory whose only entry is velkin.json, plus the instant the fleet was built
// at.
class VelkinTest : public ::testing::Test {
 protected:
  // Runs before every test, so a state file one test rewrites never reaches the next.
  void SetUp() override {
    // Every instant of the fixture lies a whole number of minutes, hours or days and another
    // 30 s back: a run within 30 s reads every age the same.
    now_ = Timestamp::now().saturating_add_seconds(-30);
    velkinctl::e2e::write_file(state_path(), write_state(fleet(now_)));
  }
  fs::path state_path() const { return dir_ / "velkin.json"; }
  // Runs velkin in the scratch directory, so the default state path velkin.json resolves there.
  // The environment takes entries such as COLUMNS=10.
  RunResult velkin(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    velkinctl::e2e::RunOptions options;
    options.program = VELKIN_PATH;
    options.environment = std::move(environment);
    // Both the bytes and the modification time are taken before the run: a program that wrote back
    // identical bytes would still fail on the mtime.
    const std::string before = velkinctl::e2e::read_file(state_path());
    const auto mtime = fs::last_write_time(state_path());
    RunResult r = velkinctl::e2e::run(dir_.path(), args, options);
    EXPECT_EQ(velkinctl::e2e::read_file(state_path()), before);  // never written
    EXPECT_EQ(fs::last_write_time(state_path()), mtime);
    // Any lock, temporary or output file left behind fails this comparison, so the runs made
    // through this helper must write nothing at all.
    EXPECT_EQ(velkinctl::e2e::entries(dir_.path()), std::vector<std::string>{"velkin.json"});  // no lock
    return r;
  }
  // Derives from now_ exactly as the fixture's ago does, so the text matches to the second. A
  // negative age gives a future instant; t(-1800) is the active window's end.
  std::string t(std::int64_t seconds_ago) const { return now_.saturating_add_seconds(-seconds_ago).to_rfc3339(); }

  // The `now` given to fleet(), 30 s before the test began.
  Timestamp now_;
  velkinctl::e2e::ScratchDir dir_;
};

TEST_F(VelkinTest, ListingsInText) {
  // The expected rows run from the worst effective status down to disabled, with ties in name and
  // then identifier order. The hostile name appears escaped as \n and \x1b, so it cannot break a
  // row or colour the terminal. Resolved incidents, alerts older than the default window and past
  // maintenance windows appear only with --all or --since. The LAST FIRED value for the rule is
  // its newer alert. In show, "fresh" holds because 60 s is within 3600 s plus 600 s of grace.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"components"},
       "NAME                KIND        EFFECTIVE     RAW           LAST BEAT  DEPENDS ON  ID\n"
       "orders-db           database    major outage  major outage  2m ago                 d0000000\n"
       "evil\\nname\\x1b[31m  queue       degraded      degraded      4m ago                 c0000000\n"
       "orders-api          api         degraded      operational   1m ago     orders-db   a0000000\n"
       "\xE3\x83\xAF\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC            worker      maintenance   operational   3m ago                 b0000000\n"
       "twin                cache       operational   operational   1m ago                 f1000000\n"
       "twin                cache       operational   operational   1m ago                 f2000000\n"
       "archiver            backup_job  disabled      disabled      never                  e0000000\n"},
      {{"ls", "--status", "degraded"},
       "NAME                KIND   EFFECTIVE  RAW          LAST BEAT  DEPENDS ON  ID\n"
       "evil\\nname\\x1b[31m  queue  degraded   degraded     4m ago                 c0000000\n"
       "orders-api          api    degraded   operational  1m ago     orders-db   a0000000\n"},
      {{"incidents"},
       "ID        SEVERITY  STATUS        COMPONENTS  OPENED  CHANGED  TITLE\n"
       "10000000  critical  Acknowledged  orders-db   1h ago  30m ago  orders-db is MajorOutage\n"},
      {{"incidents", "--all"},
       "ID        SEVERITY  STATUS        COMPONENTS  OPENED  CHANGED  TITLE\n"
       "10000000  critical  Acknowledged  orders-db   1h ago  30m ago  orders-db is MajorOutage\n"
       "20000000  critical  Resolved      orders-db   7d ago  6d ago   orders-db is MajorOutage\n"},
      {{"alerts"},
       "FIRED    RULE      COMPONENT  STATUS SEEN   SEVERITY  AT\n"
       "10m ago  30000000  orders-db  major outage  major     " + t(600) + "\n"},
      {{"alerts", "--since", "3d"},
       "FIRED    RULE      COMPONENT  STATUS SEEN   SEVERITY  AT\n"
       "10m ago  30000000  orders-db  major outage  major     " + t(600) + "\n"
       "2d ago   30000000  orders-db  major outage  major     " + t(2 * 86400) + "\n"},
      {{"rules"},
       "COMPONENT  TRIGGER            SEVERITY  COOLDOWN  ENABLED  LAST FIRED  ID\n"
       "orders-db  degraded or worse  major     300s      yes      10m ago     30000000\n"},
      {{"windows"},
       "PHASE     COMPONENT  TITLE         START                 END                   ID\n"
       "active    \xE3\x83\xAF\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC   disk upgrade  " + t(600) + "  " + t(-1800) + "  60000000\n"
       "upcoming  \xE3\x83\xAF\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC   kernel        " + t(-86400) + "  " + t(-90000) + "  60000000\n"},
      {{"windows", "--all"},
       "PHASE     COMPONENT  TITLE         START                 END                   ID\n"
       "active    \xE3\x83\xAF\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC   disk upgrade  " + t(600) + "  " + t(-1800) + "  60000000\n"
       "upcoming  \xE3\x83\xAF\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC   kernel        " + t(-86400) + "  " + t(-90000) + "  60000000\n"
       "past      \xE3\x83\xAF\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC   old           " + t(5 * 86400) + "  " + t(5 * 86400 - 60) + "  60000000\n"},
      {{"show", "orders-api"},
       "orders-api  a0000000-0000-4000-8000-000000000002\n"
       "  kind         api\n"
       "  status       degraded (stored: operational)\n"
       "  source       every 3600s, grace 600s, last beat 1m ago (" + t(60) + "), sequence 17, fresh\n"
       "  depends on   orders-db\n"
       "  dependents   none\n"},
      {{"show", "d000"},
       "orders-db  d0000000-0000-4000-8000-000000000001\n"
       "  kind         database\n"
       "  status       major outage (stored: major outage)\n"
       "  source       every 3600s, grace 600s, last beat 2m ago (" + t(120) + "), sequence 17, fresh\n"
       "  depends on   none\n"
       "  dependents   orders-api\n"
       "  rule         30000000: degraded or worse, cooldown 300s\n"
       "  incident     10000000 Acknowledged, critical: orders-db is MajorOutage (opened 1h ago)\n"
       "                 " + t(3600) + "  Open -> Open\n"
       "                 " + t(1800) + "  Open -> Acknowledged\n"
       "  alert        10m ago: major outage, rule 30000000\n"},
  };
  // Each case must exit 0 with the whole standard output matching and nothing on standard error.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = velkin(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VelkinTest, ListingsInJson) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--json", "ls", "--status", "degraded"},
       "[{\"depends_on\":[],\"effective\":\"degraded\",\"id\":\"c0000000-0000-4000-8000-000000000004\",\"kind\":\"queue\","
       "\"last_beat\":\"" + t(240) + "\",\"name\":\"evil\\nname\\u001b[31m\",\"overdue\":false,\"raw\":\"degraded\"},"
       "{\"depends_on\":[\"d0000000-0000-4000-8000-000000000001\"],\"effective\":\"degraded\","
       "\"id\":\"a0000000-0000-4000-8000-000000000002\",\"kind\":\"api\",\"last_beat\":\"" + t(60) + "\","
       "\"name\":\"orders-api\",\"overdue\":false,\"raw\":\"operational\"}]\n"},
      {{"incidents", "--json"},
       "[{\"components\":[\"d0000000-0000-4000-8000-000000000001\"],\"id\":\"10000000-0000-4000-8000-000000000001\","
       "\"last_change_at\":\"" + t(1800) + "\",\"severity\":\"critical\",\"started_at\":\"" + t(3600) + "\","
       "\"status\":\"acknowledged\",\"title\":\"orders-db is MajorOutage\"}]\n"},
      {{"--json", "alerts"},
       "[{\"component\":\"d0000000-0000-4000-8000-000000000001\",\"fired_at\":\"" + t(600) + "\","
       "\"held_by\":null,\"id\":\"40000000-0000-4000-8000-000000000005\",\"rule\":\"30000000-0000-4000-8000-000000000003\","
       "\"severity\":\"major\",\"status_seen\":\"major_outage\"}]\n"},
      {{"--json", "rules"},
       "[{\"component\":\"d0000000-0000-4000-8000-000000000001\",\"cooldown_seconds\":300,\"enabled\":true,"
       "\"id\":\"30000000-0000-4000-8000-000000000003\",\"last_fired_at\":\"" + t(600) + "\","
       "\"name\":\"degraded-or-worse\",\"severity\":\"major\",\"trigger\":\"degraded\"}]\n"},
      {{"--json", "windows"},
       "[{\"components\":[\"b0000000-0000-4000-8000-000000000003\"],\"ends_at\":\"" + t(-1800) + "\","
       "\"id\":\"60000000-0000-4000-8000-000000000001\",\"phase\":\"active\",\"starts_at\":\"" + t(600) + "\","
       "\"title\":\"disk upgrade\"},{\"components\":[\"b0000000-0000-4000-8000-000000000003\"],\"ends_at\":\"" +
       t(-90000) + "\",\"id\":\"60000000-0000-4000-8000-000000000002\",\"phase\":\"upcoming\",\"starts_at\":\"" +
       t(-86400) + "\",\"title\":\"kernel\"}]\n"},
      {{"--json", "show", "archiver"},
       "{\"alerts\":[],\"dependents\":[],\"depends_on\":[],\"details\":{},\"effective\":\"disabled\","
       "\"id\":\"e0000000-0000-4000-8000-000000000005\",\"incidents\":[],\"kind\":\"backup_job\","
       "\"maintenance\":[],\"name\":\"archiver\",\"overdue\":true,\"raw\":\"disabled\",\"rules\":[],"
       "\"source\":{\"grace_seconds\":600,\"id\":\"50000000-0000-4000-8000-000000000005\",\"interval_seconds\":3600,"
       "\"last_beat\":null,\"last_sequence\":0,\"overdue\":true},\"sources\":[{\"grace_seconds\":600,"
       "\"id\":\"50000000-0000-4000-8000-000000000005\",\"interval_seconds\":3600,\"last_beat\":null,"
       "\"last_sequence\":0,\"overdue\":true}]}\n"},
  };
  // Unlike the text cases, standard error is not compared here.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = velkin(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// A reference can be a whole identifier in any case, with or without dashes or a urn:uuid: prefix.
// It can also be a prefix of at least four hex digits, or a name. A prefix must match from the
// start: f000 and 0000 match nothing, though 0000 occurs inside every identifier. A name held by
// two components is refused, and both components are listed.
TEST_F(VelkinTest, References) {
  const struct {
    std::string reference;
    int status;
    std::string first_line;  // of standard output
    std::string err;
  } cases[] = {
      {"A0000000000040008000000000000002", 0, "orders-api  a0000000-0000-4000-8000-000000000002", ""},
      {"urn:uuid:a0000000-0000-4000-8000-000000000002", 0, "orders-api  a0000000-0000-4000-8000-000000000002", ""},
      {"b000", 0, "\xE3\x83\xAF\xE3\x83\xBC\xE3\x82\xAB\xE3\x83\xBC  b0000000-0000-4000-8000-000000000003", ""},
      {"f1", 1, "", "velkin: no component matches 'f1'\n"},  // too short for a prefix
      {"f", 1, "", "velkin: no component matches 'f'\n"},
      {"f000", 1, "", "velkin: no component matches 'f000'\n"},
      {"nobody", 1, "", "velkin: no component matches 'nobody'\n"},
      {"twin", 1, "",
       "velkin: 'twin' matches 2 components:\n"
       "  f1000000-0000-4000-8000-000000000006  twin\n"
       "  f2000000-0000-4000-8000-000000000007  twin\n"},
      {"0000", 1, "", "velkin: no component matches '0000'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const RunResult r = velkin({"show", c.reference});
    EXPECT_EQ(r.status, c.status);
    // Only the first line of output is compared. On empty output, find gives npos and substr
    // returns the empty string, which the failing cases expect.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
    EXPECT_EQ(r.err, c.err);
  }
}

// An alert of an outage that a dependency's outage holds names the root, as velkind holds it.
TEST_F(VelkinTest, AlertsSayWhichRootHoldsThem) {
  // Adds a rule on orders-api and an alert on it fired a minute back. Its degradation comes only
  // from orders-db's outage.
  VigilState s = fleet(now_);
  const RuleId rule = *RuleId::from_str("30000000-0000-4000-8000-000000000009");
  s.rules.push_back(AlertRule{rule, TenantId{}, "degraded-or-worse", true, kApi, ComponentStatus::Degraded,
                              IncidentSeverity::Major, 300, KeldeskNotification{}});
  s.alerts.push_back(AlertEvent{*AlertId::from_str("40000000-0000-4000-8000-000000000009"), rule, kApi,
                                ComponentStatus::Degraded, IncidentSeverity::Major, now_.saturating_add_seconds(-60), {}, false});
  velkinctl::e2e::write_file(state_path(), write_state(s));
  const RunResult r = velkin({"alerts"});
  EXPECT_EQ(r.status, 0);
  // Once an alert is held, the HELD BY column appears, and the COMPONENT column widens to fit
  // orders-api. The fixture alone prints neither.
  EXPECT_TRUE(r.out.starts_with("FIRED    RULE      COMPONENT   STATUS SEEN   SEVERITY  AT                    HELD BY\n1m ago   30000000  orders-api  degraded")) << r.out;
  // The AT cell ends in the Z of its instant, followed by the root's name in the held-by cell.
  EXPECT_TRUE(r.out.find("Z  orders-db\n") != std::string::npos) << r.out;
  // The JSON gives the root as its full identifier, where the fixture's alerts carry null.
  EXPECT_NE(velkin({"--json", "alerts"}).out.find("\"held_by\":\"d0000000-0000-4000-8000-000000000001\""), std::string::npos);
}

// Exit codes follow that convention: 0 OK, 1 WARNING, 2 CRITICAL and 3 UNKNOWN. The worst
// effective status decides which is given.
TEST_F(VelkinTest, CheckFollowsTheMonitoringPluginsConvention) {
  RunResult r = velkin({"check"});
  EXPECT_EQ(r.status, 2);
  // The two degraded components are the hostile one, which is stored so, and orders-api, which is
  // degraded through orders-db. The worker in maintenance is not counted as troubled.
  EXPECT_EQ(r.out, "CRITICAL: 1 major outage, 2 degraded (orders-db, evil\\nname\\x1b[31m, orders-api)\n");
  // Mend the outage: the dependents recover and the worst left is degraded.
  VigilState s = fleet(now_);
  // With orders-db operational, orders-api recovers too, leaving only the hostile component
  // degraded.
  s.components.at(kDb).status = ComponentStatus::Operational;
  velkinctl::e2e::write_file(state_path(), write_state(s));
  r = velkin({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "WARNING: 1 degraded (evil\\nname\\x1b[31m)\n");
  s.components.at(kHostile).status = ComponentStatus::Operational;
  velkinctl::e2e::write_file(state_path(), write_state(s));
  r = velkin({"check"});
  EXPECT_EQ(r.status, 0);
  // Five operational: orders-db, orders-api, the hostile one and the twins. The one in maintenance
  // is the worker, and the one disabled is the archiver.
  EXPECT_EQ(r.out, "OK: 5 operational, 1 maintenance, 1 disabled\n");
  r = velkin({"--json", "check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"counts\":{\"degraded\":0,\"disabled\":1,\"maintenance\":1,\"major_outage\":0,\"operational\":5,"
            "\"partial_outage\":0,\"unknown\":0},\"exit\":0,\"never_heard\":[],\"status\":\"OK\",\"troubled\":[]}\n");
  // A component never heard is new, its sender not wired: listed apart, not a warning.
  s.components.at(kIdle).status = ComponentStatus::Unknown;
  velkinctl::e2e::write_file(state_path(), write_state(s));
  r = velkin({"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK: 5 operational, 1 maintenance; 1 never heard (archiver)\n");
  // A usage error or a state that cannot be read: UNKNOWN, 3.
  EXPECT_EQ(velkin({"check", "--bogus"}).status, 3);
  velkinctl::e2e::write_file(state_path(), "{");
  r = velkin({"check"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "UNKNOWN: velkin.json: EOF while parsing an object at line 1 column 1\n");
  // The other commands keep their own codes: 1 for an unreadable state and 2 for a usage error.
  EXPECT_EQ(velkin({"ls"}).status, 1);
  EXPECT_EQ(velkin({"ls", "--bogus"}).status, 2);
  // A state file that is not there: UNKNOWN, unless it may be missing (an empty fleet is OK).
  velkinctl::e2e::RunOptions options;
  options.program = VELKIN_PATH;
  r = velkinctl::e2e::run(dir_.path(), {"--state", "missing.json", "check"}, options);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "UNKNOWN: missing.json: No such file or directory (os error 2)\n");
  // With --allow-missing, the missing file reads as an empty fleet, which is OK.
  r = velkinctl::e2e::run(dir_.path(), {"--state", "missing.json", "check", "--allow-missing"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK: 0 components operational\n");
}

// velkin-page replaces its output whole: through a link the link's target is replaced, the old
// page's permissions stay, and nothing is left beside it.
TEST_F(VelkinTest, ThePageFileIsReplacedWholeThroughItsLinkKeepingItsMode) {
  velkinctl::e2e::ScratchDir site;
  velkinctl::e2e::write_file(site / "real.html", "old");
  // A mode set by hand, so the check below can tell a kept mode from that of a fresh file.
  fs::permissions(site / "real.html", fs::perms::owner_read | fs::perms::owner_write);
  // A relative link, index.html to real.html, inside the site directory.
  fs::create_symlink("real.html", site / "index.html");
  velkinctl::e2e::RunOptions page;
  page.program = VELKIN_PAGE_PATH;
  const RunResult r =
      velkinctl::e2e::run(dir_.path(), {"--state", state_path().string(), "--out", (site / "index.html").string()}, page);
  ASSERT_EQ(r.status, 0) << r.err;
  // The link stays a link; only its target gets the new page.
  EXPECT_TRUE(fs::is_symlink(site / "index.html"));
  EXPECT_TRUE(velkinctl::e2e::read_file(site / "real.html").starts_with("<!doctype html>"));
  EXPECT_EQ(fs::status(site / "real.html").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left in the site directory.
  EXPECT_EQ(velkinctl::e2e::entries(site.path()), (std::vector<std::string>{"index.html", "real.html"}));
}

// VELKIN_STATE names the state file when --state does not; messages about the file name it.
TEST_F(VelkinTest, VelkinStateNamesTheFileWhenStateDoesNot) {
  const fs::path elsewhere = dir_ / "fleet";
  fs::create_directory(elsewhere);
  fs::rename(state_path(), elsewhere / "prod.json");
  // A default file that fails to parse, so any run that read it would exit 3.
  velkinctl::e2e::write_file(state_path(), "{");  // what the default would read
  velkinctl::e2e::RunOptions options;
  options.program = VELKIN_PATH;
  options.environment = {"VELKIN_STATE=fleet/prod.json"};
  RunResult r = velkinctl::e2e::run(dir_.path(), {"check"}, options);
  EXPECT_EQ(r.status, 2) << r.out << r.err;  // the fixture fleet's outage
  // --state takes precedence over VELKIN_STATE.
  r = velkinctl::e2e::run(dir_.path(), {"--state", "velkin.json", "check"}, options);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "UNKNOWN: velkin.json: EOF while parsing an object at line 1 column 1\n");
  options.program = VELKIN_PAGE_PATH;
  // With no arguments, velkin-page also takes the file from VELKIN_STATE, and the page reaches
  // standard output.
  r = velkinctl::e2e::run(dir_.path(), {}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("orders-db"), std::string::npos);
  options.environment = {"VELKIN_STATE=nowhere/x.json"};
  r = velkinctl::e2e::run(dir_.path(), {}, options);
  EXPECT_EQ(r.status, 0) << r.err;  // a missing file is the empty document
  velkinctl::e2e::write_file(dir_ / "broken.json", "[");
  options.environment = {"VELKIN_STATE=broken.json"};
  r = velkinctl::e2e::run(dir_.path(), {}, options);
  EXPECT_EQ(r.status, 1);
  // The message names the file as the variable gives it.
  EXPECT_EQ(r.err, "velkin-page: error: broken.json: EOF while parsing a list at line 1 column 1\n");
}

// A very long name does not widen every row: a cell is cut to 48 columns and ends in "…",
// at a character's edge; show and --json give it whole.
TEST_F(VelkinTest, LongCellsAreCutWithAnEllipsis) {
  VigilState s = fleet(now_);
  // A name of 1000 bytes, far wider than any row may grow.
  const std::string long_name(1000, 'n');
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "\xE3\x83\xAF";  // 60 columns
  s.components.at(kApi).name = long_name;
  s.components.at(kWorker).name = wide;
  velkinctl::e2e::write_file(state_path(), write_state(s));
  const RunResult listed = velkin({"ls"});
  std::istringstream lines(listed.out);
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  // An uncut cell of 1000 would make some row longer than this bound.
  EXPECT_LT(longest, 250u) << listed.out;
  // 47 n plus the ellipsis fill the 48 columns, and the two spaces before the kind follow.
  EXPECT_NE(listed.out.find(std::string(47, 'n') + "\xE2\x80\xA6  api"), std::string::npos) << listed.out;
  std::string cut_wide;
  // At two columns each, 23 characters take 46 columns. A 24th would make 48 and leave no room for
  // the ellipsis, so the cut falls between whole characters.
  for (int i = 0; i < 23; ++i) cut_wide += "\xE3\x83\xAF";
  EXPECT_NE(listed.out.find(cut_wide + "\xE2\x80\xA6"), std::string::npos) << listed.out;
  EXPECT_NE(velkin({"--json", "ls"}).out.find(long_name), std::string::npos);
  EXPECT_NE(velkin({"show", kApi.to_string()}).out.find(long_name), std::string::npos);
  EXPECT_NE(velkin({"incidents"}).out.find("orders-db"), std::string::npos);
}

// A terminal too narrow for every column loses them in order (the stored status, the kind, the
// dependencies, the identifier, the last beat), never the name or the status; -w keeps them all.
TEST_F(VelkinTest, ListingsFitTheTerminal) {
  // COLUMNS tells velkin the terminal's width.
  auto listed = [&](const std::string& columns, std::vector<std::string> args = {"ls"}) {
    return velkin(args, {"COLUMNS=" + columns}).out;
  };
  // Wide enough that every column stays.
  const std::string all = listed("1000");
  std::size_t widest = 0;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {  // in characters: the fixture has no wide ones
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character counts
    // once.
    widest = std::max<std::size_t>(widest, std::count_if(line.begin(), line.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
  }
  const struct {
    std::size_t columns;
    std::vector<std::string> gone;
  } cases[] = {
      {widest, {}},
      {widest - 1, {"RAW"}},
      {10, {"RAW", "KIND", "DEPENDS ON", "ID", "LAST BEAT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string shown = listed(std::to_string(c.columns));
    const std::string header = shown.substr(0, shown.find('\n'));
    for (const char* column : {"NAME", "KIND", "EFFECTIVE", "RAW", "LAST BEAT", "DEPENDS ON", "ID"}) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), column) != c.gone.end();
      // A column counts as shown when the header starts with it or holds it after two spaces.
      EXPECT_EQ(header.find(std::string("  ") + column) == std::string::npos && !header.starts_with(column), gone)
          << column << ": " << header;
    }
  }
  EXPECT_EQ(listed("10", {"ls", "-w"}), all);
  // A COLUMNS value that is not a number is treated as no terminal, which keeps every column.
  EXPECT_EQ(listed("nonsense"), all);  // not a terminal: every column
}

// help [COMMAND] as velkinctl has it; a mistyped command named, with the nearest one; a wrong
// status with the statuses there are.
TEST_F(VelkinTest, HelpAndSuggestions) {
  RunResult r = velkin({"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: velkin [OPTIONS] SUBCOMMAND"), std::string::npos) << r.out;
  // ls is another name for components, so its help shows the components usage.
  r = velkin({"help", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: velkin components [OPTIONS]"), std::string::npos) << r.out;
  EXPECT_NE(velkin({"help", "incident", "open"}).out.find("Usage: velkin incident open [OPTIONS] REF"), std::string::npos);
  EXPECT_EQ(velkin({"help", "nothing"}).status, 2);
  // Even with --json, the mistake goes to standard error as plain text, with exit 2.
  r = velkin({"--json", "chek"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "unknown command 'chek' \xE2\x80\x94 did you mean 'check'?\nRun with --help for more information.\n");
  r = velkin({"ls", "--status", "down"});
  EXPECT_EQ(r.status, 2);
  // A wrong status is refused with all seven statuses listed.
  EXPECT_NE(r.err.find("unknown variant `down`, expected one of `operational`, `degraded`, `partial_outage`, "
                       "`major_outage`, `maintenance`, `unknown`, `disabled`"),
            std::string::npos)
      << r.err;
  velkinctl::e2e::RunOptions page;
  page.program = VELKIN_PAGE_PATH;
  // velkin-page suggests the nearest command in the same words.
  r = velkinctl::e2e::run(dir_.path(), {"hlep"}, page);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "unknown command 'hlep' \xE2\x80\x94 did you mean 'help'?\nRun with --help for more information.\n");
  EXPECT_EQ(velkinctl::e2e::run(dir_.path(), {"help"}, page).status, 0);
  // The completion scripts the package installs, printed for a shell set up by hand.
  for (const char* shell : {"bash", "zsh", "fish"}) {
    r = velkin({"completion", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("velkin"), std::string::npos) << shell;
  }
  EXPECT_NE(velkin({"completion", "bash"}).out, velkin({"completion", "fish"}).out);
  EXPECT_EQ(velkin({"completion", "tcsh"}).status, 2);
}

TEST_F(VelkinTest, ColourOnlyOnATerminalAndNeverWithNoColor) {
  // Standard output is a pipe here: no escape sequences but those the names' escapes show.
  EXPECT_EQ(velkin({"ls"}).out.find('\x1b'), std::string::npos);
  // script runs velkin ls under a pseudo-terminal, which gives velkin a terminal as standard
  // output. Its typescript goes to /dev/null.
  const std::string script = "script -qec '" + std::string(VELKIN_PATH) + " ls' /dev/null";
  velkinctl::e2e::RunOptions tty;
  tty.program = "/bin/sh";
  const RunResult coloured = velkinctl::e2e::run(dir_.path(), {"-c", script}, tty);
  // On a terminal, the outage is shown in red and then reset.
  EXPECT_NE(coloured.out.find("\x1b[31mmajor outage\x1b[0m"), std::string::npos) << coloured.out;
  // NO_COLOR turns colour off even on a terminal.
  tty.environment = {"NO_COLOR=1"};
  EXPECT_EQ(velkinctl::e2e::run(dir_.path(), {"-c", script}, tty).out.find("\x1b[31m"), std::string::npos);
}

}  // namespace
}  // namespace velkin::e2e
