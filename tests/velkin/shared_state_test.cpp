// The programs beside each other on one state: nothing they write is lost to another's output,
// and a lock file that cannot be had ends every writer at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include "process.hpp"

namespace velkin::e2e {
namespace {

namespace fs = std::filesystem;
using velkinctl::e2e::RunOptions;
using velkinctl::e2e::RunResult;

class SharedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult added = velkinctl::e2e::run(dir_.path(), {"component-add", "api"});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  fs::path state_path() const { return dir_ / "velkin.json"; }
  // `program` with `args` in the scratch directory, ended after 20 s should it hang.
  RunResult run(const std::string& program, const std::vector<std::string>& args) {
    RunOptions options;
    options.program = program;
    options.wrapper = {"timeout", "20"};
    return velkinctl::e2e::run(dir_.path(), args, options);
  }
  velkinctl::e2e::ScratchDir dir_;
};

// A lock file that is a link to a missing file (into a directory emptied at boot, say): every
// program that would write ends at once, naming it, and creates nothing through the link. The
// runs are bounded by `timeout`, which a hang would hit (status 124).
TEST_F(SharedStateTest, ALockLinkedToAMissingFileEndsEveryWriterAtOnce) {
  fs::create_directory(dir_ / "emptied");
  fs::remove(dir_ / "velkin.json.lock");
  fs::create_symlink("emptied/lock", dir_ / "velkin.json.lock");
  const std::string before = velkinctl::e2e::read_file(state_path());
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  } writers[] = {
      {"velkinctl status", VELKINCTL_PATH, {"status"}},
      {"velkin's edit", VELKIN_PATH, {"rename", "api", "gateway"}},
      {"velkin mute", VELKIN_PATH, {"mute", "api", "--for", "1h"}},
      {"velkin journal salvage", VELKIN_PATH, {"journal", "salvage"}},
      {"velkind's start", VELKIND_PATH, {"--state", "velkin.json", "--listen", "127.0.0.1:0"}},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    const RunResult r = run(w.program, w.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("velkin.json.lock is a link to a missing file (os error 2)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "emptied/lock"));
    EXPECT_EQ(velkinctl::e2e::read_file(state_path()), before);
  }
}

// No program writes a file a user names over the state or one of its files, by any name.
TEST_F(SharedStateTest, NoOutputReplacesTheStateOrItsFiles) {
  fs::create_hard_link(state_path(), dir_ / "hard");
  fs::create_symlink("velkin.json", dir_ / "soft");
  velkinctl::e2e::write_file(dir_ / "velkin.json.outbox", "");
  const std::string before = velkinctl::e2e::read_file(state_path());
  const auto entries = velkinctl::e2e::entries(dir_.path());
  for (const std::string output : {"velkin.json", "./velkin.json", "hard", "soft", "velkin.json.lock",
                                   "velkin.json.outbox", "velkin.json.journal.7", ".velkin.json.restore"}) {
    for (const auto& [program, option] : {std::pair{VELKIN_PATH, "--output"}, std::pair{VELKIN_PAGE_PATH, "--out"}}) {
      SCOPED_TRACE(std::string(program) + " " + option + " " + output);
      std::vector<std::string> args{option, output};
      if (std::string(program) == VELKIN_PATH) args.insert(args.begin(), "export");
      const RunResult r = run(program, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(output + ": refused: it is the state file velkin.json or one of its own files"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(velkinctl::e2e::read_file(state_path()), before);
      EXPECT_EQ(velkinctl::e2e::entries(dir_.path()), entries);
    }
  }
  // Anywhere else is written.
  EXPECT_EQ(run(VELKIN_PATH, {"export", "-o", "backup.json"}).status, 0);
  EXPECT_EQ(run(VELKIN_PAGE_PATH, {"--out", "velkin.json.html"}).status, 0);
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "backup.json"), before);
}

}  // namespace
}  // namespace velkin::e2e
