// velkin apply and export --fleet on real files: a fleet of forty applied to nothing, again,
// changed, pruned, refused and killed at random moments.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "process.hpp"

namespace velkin::e2e {
namespace {

namespace fs = std::filesystem;
using velkinctl::e2e::read_file;
using velkinctl::e2e::RunResult;
using velkinctl::e2e::write_file;

// Forty services: kinds, dependencies on earlier ones, a pace, labels, owners and rules; `version`
// 1 changes some of each, leaves svc-39 out and adds svc-40.
std::string forty(int version = 0) {
  static const char* const kinds[] = {"api", "worker", "database", "queue", "cache"};
  std::string text = "# the shop's fleet\ncomponents:\n";
  // Version 1 runs i up to 40, which adds svc-40, and skips i 39, which leaves svc-39 out.
  for (int i = 0; i < 40 + version; ++i) {
    if (version == 1 && i == 39) continue;
    // Names below ten are zero-padded, so i 7 gives svc-07.
    const std::string name = "svc-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    // The kind index shifts with version, so version 1 changes every kind: svc-03 goes from queue
    // to cache.
    text += "  - name: " + name + "\n    kind: " + kinds[(i + version) % 5] + "\n";
    // Each component after the first depends on one of svc-00 to svc-06: i 8 gives (7 % 7) = 0,
    // svc-00.
    if (i > 0) text += "    depends_on: [svc-0" + std::to_string((i - 1) % 7) + "]\n";
    // Every third component has a source; svc-03's interval is 1 + 3 + 0 = 4m, and 5m in version
    // 1.
    if (i % 3 == 0) text += "    source: {interval: " + std::to_string(1 + i % 4 + version) + "m, grace: 30s}\n";
    // In version 0, team-1 goes to i 1, 5, 9, ... 37, ten of the forty.
    text += "    labels: {team: team-" + std::to_string((i + version) % 4) + ", env: prod}\n";
    if (i % 4 == 0) text += "    owner: \"owner-" + std::to_string(i) + "@example.org\"\n    slo: 99.9\n";
    // Every fifth component has a rule whose cooldown is 5m, or 6m in version 1.
    if (i % 5 == 0) text += "    rules: [{trigger: degraded, cooldown: " + std::to_string(5 + version) + "m}]\n";
  }
  return text;
}

class ApplyTest : public ::testing::Test {
 protected:
  fs::path state_path() const { return dir_ / "velkin.json"; }
  RunResult velkin(const std::vector<std::string>& args) {
    velkinctl::e2e::RunOptions options;
    // Runs the velkin binary in place of run's default program.
    options.program = VELKIN_PATH;
    return velkinctl::e2e::run(dir_.path(), args, options);
  }
  // Runs apply of `text`; its standard output.
  std::string apply(const std::string& text, const std::vector<std::string>& more = {}) {
    // Rewrites fleet.yaml before each run; any failure or text on standard error fails the test.
    write_file(dir_ / "fleet.yaml", text);
    std::vector<std::string> args{"apply", "fleet.yaml"};
    args.insert(args.end(), more.begin(), more.end());
    const RunResult r = velkin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  std::string exported() {
    const RunResult r = velkin({"export", "--fleet"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The state and what lies beside it, byte for byte.
  std::string files() { return read_file(state_path()) + "\n--\n" + read_file(dir_ / "velkin.json.details"); }

  velkinctl::e2e::ScratchDir dir_;
};

// Drops id lines, whose values are generated, so exports from separate runs can be compared.
std::string without_ids(const std::string& text) { return std::regex_replace(text, std::regex("    id: [-0-9a-f]+\n"), ""); }

TEST_F(ApplyTest, FortyComponentsFollowTheFileAndASecondApplyWritesNothing) {
  const std::string first = apply(forty());
  EXPECT_NE(first.find("\n+ svc-07 ("), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("applied: 40 added, 0 changed, 0 removed\n")) << first;
  EXPECT_EQ(velkinctl::e2e::load(state_path()).components.size(), 40u);
  // The labels are beside the state: ten of the forty are team-1's.
  const std::string team = velkin({"--json", "ls", "-l", "team=team-1"}).out;
  std::size_t listed = 0;
  // Counts each listed component by its "name":"svc- key in the JSON output.
  for (auto at = team.find("\"name\":\"svc-"); at != std::string::npos; at = team.find("\"name\":\"svc-", at + 1)) ++listed;
  EXPECT_EQ(listed, 10u) << team;

  const std::string before = files();
  struct stat was{};
  ASSERT_EQ(::stat(state_path().c_str(), &was), 0);
  // The pause lets a rewrite show a different modification time; an equal nanosecond mtime and
  // inode show the file was neither rewritten nor replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(apply(forty()), "nothing to change: the state is as the file says\n");
  struct stat is{};
  ASSERT_EQ(::stat(state_path().c_str(), &is), 0);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  EXPECT_EQ(is.st_ino, was.st_ino);

  // What runs, as a file: applying it changes nothing.
  const std::string text = exported();
  // The exported text carries ids, and feeding it back must still change nothing.
  EXPECT_EQ(apply(text), "nothing to change: the state is as the file says\n");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(without_ids(text).find("id:"), std::string::npos);

  // A rename by id keeps the component, its source's sequence and its history.
  ASSERT_EQ(velkin({"beat", "svc-07", "--sequence", "41"}).status, 0);
  const std::string id = velkinctl::e2e::between(text, "- name: svc-07\n    id: ", "\n");
  std::string renamed = text;
  // 15 is the length of "- name: svc-07\n".
  renamed.replace(renamed.find("- name: svc-07\n"), 15, "- name: checkout\n");
  // Components are shown by the first eight characters of their id; a dry run prints the plan and
  // writes nothing.
  EXPECT_EQ(apply(renamed, {"--dry-run"}),
            "~ checkout (" + id.substr(0, 8) + "): renamed from svc-07\nplan: 0 to add, 1 to change, 0 to remove\n"
            "dry run: nothing written\n");
  EXPECT_EQ(apply(renamed), "~ checkout (" + id.substr(0, 8) + "): renamed from svc-07\napplied: 0 added, 1 changed, 0 removed\n");
  const auto state = velkinctl::e2e::load(state_path());
  const auto component = state.components.find(*velkin_contracts::ComponentId::from_str(id));
  ASSERT_NE(component, state.components.end());
  EXPECT_EQ(component->second.name, "checkout");
  for (const auto& [source_id, source] : state.sources) {
    if (source.component_id == component->first) {
      EXPECT_EQ(source.last_sequence, 41u);
    }
  }
}

TEST_F(ApplyTest, AComponentTheFileLeavesOutStaysUntilPruned) {
  apply(forty());
  const std::string id = velkinctl::e2e::between(exported(), "- name: svc-39\n    id: ", "\n");
  // Version 1 changes every kind, so all 39 kept components count as changed, while svc-39 is
  // reported and left in place.
  const std::string changed = apply(forty(1));
  EXPECT_NE(changed.find("\n  svc-39 (" + id.substr(0, 8) + "): not in the file, left as it is (--prune removes it)\n"),
            std::string::npos)
      << changed;
  EXPECT_NE(changed.find("+ svc-40 ("), std::string::npos) << changed;
  EXPECT_NE(changed.find("~ svc-03 ("), std::string::npos) << changed;
  EXPECT_TRUE(changed.ends_with("applied: 1 added, 39 changed, 0 removed; 1 not in the file, left as they are\n")) << changed;
  EXPECT_TRUE(velkinctl::e2e::load(state_path()).components.contains(*velkin_contracts::ComponentId::from_str(id)));

  // --prune removes svc-39 without asking, as no terminal is attached.
  const std::string pruned = apply(forty(1), {"--prune"});  // off a terminal it does not ask, as rm does
  EXPECT_EQ(pruned, "- svc-39 (" + id.substr(0, 8) + "): with 1 source, 0 rules, 0 windows to come\n"
                    "applied: 0 added, 0 changed, 1 removed\n");
  EXPECT_FALSE(velkinctl::e2e::load(state_path()).components.contains(*velkin_contracts::ComponentId::from_str(id)));
  // The removed id also disappears from the details file.
  EXPECT_EQ(read_file(dir_ / "velkin.json.details").find(id), std::string::npos);
  // A second prune finds nothing left to remove.
  EXPECT_EQ(apply(forty(1), {"--prune"}), "nothing to change: the state is as the file says\n");
}

TEST_F(ApplyTest, ARefusalSaysWhereAndLeavesEverythingAsItWas) {
  apply(forty());
  const std::string before = files();
  // Each case holds an invalid fleet and the message expected on standard error; the last gives
  // svc-01's name with an id that is not svc-01's.
  const std::pair<std::string, std::string> cases[] = {
      {"components:\n  - name: a\n    colour: red\n",
       "fleet.yaml: unknown key 'colour' in a component (one of depends_on, description, display_name, id, kind, labels, "
       "name, owner, rules, slo, source) at line 3 column 5"},
      {"components:\n  - name: a\n    owner: x\n    owner: y\n", "fleet.yaml: the key 'owner' is given twice at line 4 column 5"},
      {"components:\n  - name: a\n    depends_on: [svc-01]\n",
       "fleet.yaml: no component of the file is named 'svc-01' at line 3 column 18"},
      {"components:\n  - {name: svc-01, id: 67e55044-10b1-426f-9247-bb680e5fe0c8}\n",
       "fleet.yaml: the file names 'svc-01', the name of " +
           velkinctl::e2e::between(exported(), "- name: svc-01\n    id: ", "\n") +
           ", which it does not mean: give that component's id, or --prune removes it"},
  };
  for (const auto& [text, message] : cases) {
    write_file(dir_ / "fleet.yaml", text);
    const RunResult r = velkin({"apply", "fleet.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velkin: " + message + "\n");
    // A refused apply leaves the state and its details byte for byte as they were.
    EXPECT_EQ(files(), before);
  }
  // A cycle is allowed, and said.
  std::string cycle = forty();
  // 31 is the length of the replaced text; svc-01 already depends on svc-00, so this closes a
  // two-component cycle.
  cycle.replace(cycle.find("  - name: svc-00\n    kind: api\n"), 31, "  - name: svc-00\n    kind: api\n    depends_on: [svc-01]\n");
  const std::string said = apply(cycle);
  EXPECT_NE(said.find("\nnote: a cycle: svc-00 -> svc-01 -> svc-00; each one failing degrades the others\n"), std::string::npos)
      << said;
}

// Killed at random moments, then run again: the state and its details are what the file says.
TEST_F(ApplyTest, AKilledApplyRunAgainLeavesWhatTheFileSays) {
  apply(forty());
  const std::string base_state = read_file(state_path()), base_details = read_file(dir_ / "velkin.json.details");
  apply(forty(1), {"--prune"});
  // Compared without ids because svc-40 is added again in every attempt and gets a fresh id each
  // time.
  const std::string wanted = without_ids(exported());
  write_file(dir_ / "fleet.yaml", forty(1));
  velkinctl::e2e::RunOptions options;
  options.program = VELKIN_PATH;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(velkin({"apply", "fleet.yaml", "--prune"}).status, 0);
  // The time of one full apply run, to spread the kills over it.
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 random(4711);
  int killed = 0;
  for (int i = 0; i < 40; ++i) {
    // Each attempt starts from the same pre-apply state and details.
    write_file(state_path(), base_state);
    write_file(dir_ / "velkin.json.details", base_details);
    const pid_t pid = velkinctl::e2e::start(dir_.path(), {"apply", "fleet.yaml", "--prune"}, options);
    // Delays reach three times one run's length, so kills land before, during and after the save.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (run_us * 3 + 1)));
    ::kill(pid, SIGKILL);
    // Only runs the kill actually ended are counted; the others had finished first.
    if (velkinctl::e2e::wait_for(pid) == 128 + SIGKILL) ++killed;
    // Whatever the kill left, the next apply must finish the work, and the one after it must find
    // nothing to change.
    ASSERT_EQ(velkin({"apply", "fleet.yaml", "--prune"}).status, 0);
    ASSERT_EQ(velkin({"apply", "fleet.yaml", "--prune"}).out, "nothing to change: the state is as the file says\n");
    ASSERT_EQ(without_ids(exported()), wanted) << "run " << i;
  }
  // At least five kills must land while the run was still going.
  EXPECT_GE(killed, 5);
  std::printf("%d of 40 runs killed\n", killed);
}

}  // namespace
}  // namespace velkin::e2e
