#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fixture.hpp"
#include "state_generator.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkinctl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace velkin_contracts;
using StateFileTest = VelkinctlTest;

TEST_F(StateFileTest, APathThatCannotBeReadFailsToLoad) {
  fs::create_directory(state_path());
  write_file(dir_ / "plain", "");
  const RunResult r = v({"summary"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: Is a directory (os error 21)\n");
  // Only a missing file is the empty document; a path that cannot be looked at is an error.
  const RunResult through_file = v({"--state", (dir_ / "plain").string() + "/velkin.json", "summary"});
  EXPECT_EQ(through_file.status, 1);
  EXPECT_EQ(through_file.err, "error: Not a directory (os error 20)\n");
}

TEST_F(StateFileTest, SavesKeepPermissionsAndSymbolicLinks) {
  add_component("api");
  fs::permissions(state_path(), fs::perms::owner_read | fs::perms::owner_write);
  add_component("db");
  EXPECT_EQ(fs::status(state_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  fs::create_directory(dir_ / "real");
  fs::rename(state_path(), dir_ / "real" / "state.json");
  fs::create_symlink("real/state.json", state_path());
  add_component("cache");
  EXPECT_TRUE(fs::is_symlink(state_path()));
  EXPECT_EQ(load(dir_ / "real" / "state.json").components.size(), 3u);
  EXPECT_EQ(entries(dir_ / "real"), (std::vector<std::string>{"state.json", "state.json.lock"}));
}

// A large file is read as it is mapped and the pages behind the reader are given back; a fault
// near the end is still placed by line and column.
TEST_F(StateFileTest, ALargeFileReadsWhole) {
  const VigilState generated = velkin_generator::generate_state(velkin_generator::DocumentSize::about_megabytes(12));
  const std::string text = write_state(generated);
  write_file(state_path(), text);
  const std::string counts = "{\"alerts\":" + std::to_string(generated.alerts.size()) +
                             ",\"components\":" + std::to_string(generated.components.size());
  EXPECT_TRUE(ok({"--json", "summary"}).starts_with(counts));
  EXPECT_EQ(v({"status"}).status, 0);
  const VigilState saved = state();
  EXPECT_EQ(saved.components.size(), generated.components.size());
  EXPECT_EQ(saved.alerts, generated.alerts);

  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  write_file(state_path(), text.substr(0, text.size() - 1) + ",");
  fails({"summary"}, "EOF while parsing an object at line " + std::to_string(lines + 1) + " column 1");
}

TEST_F(StateFileTest, ANonUtf8StatePathWorks) {
  const std::string path = "state-\xff\xfe.json";
  EXPECT_EQ(v({"--state", path, "component-add", "api"}).status, 0);
  EXPECT_EQ(load(dir_ / path).components.size(), 1u);
}

TEST_F(StateFileTest, LongNamesLeaveRoomForTheLockAndTemporaries) {
  // The longest name beside which "NAME.lock" still fits the file-name limit.
  const std::string name = std::string(250 - 5, 'n') + ".json";
  for (const char* component : {"a", "b"}) {
    const RunResult r = v({"--state", name, "component-add", component});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(load(dir_ / name).components.size(), 2u);
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{name, name + ".lock"}));
}

TEST_F(StateFileTest, ConcurrentRunsLoseNoUpdate) {
  constexpr int kProcesses = 8;
  constexpr int kBeats = 50;
  std::vector<std::string> ids;
  for (int i = 0; i < kProcesses; ++i) ids.push_back(add_component("c" + std::to_string(i)));
  // Each writer sends its own component a run of growing sequences; a lost update would leave
  // a lower last sequence behind, or turn a later beat stale.
  std::vector<pid_t> writers;
  for (int p = 0; p < kProcesses; ++p) {
    writers.push_back(::fork());
    if (writers.back() == 0) {
      for (int s = 1; s <= kBeats; ++s) {
        if (wait_for(start(dir_.path(), {"beat", ids[p], "--sequence", std::to_string(s)})) != 0) ::_exit(1);
      }
      for (int s = 0; s < 5; ++s) {
        if (wait_for(start(dir_.path(), {"component-add", "extra"})) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t w : writers) EXPECT_EQ(wait_for(w), 0);
  const VigilState s = state();
  EXPECT_EQ(s.components.size(), static_cast<std::size_t>(kProcesses * 6));
  for (const auto& [id, source] : s.sources) {
    if (s.components.at(source.component_id).name != "extra") {
      EXPECT_EQ(source.last_sequence, static_cast<std::uint64_t>(kBeats));
    }
  }
}

}  // namespace
}  // namespace velkinctl::e2e
