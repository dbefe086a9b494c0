#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include "fault_fixture.hpp"

namespace velkinctl::faults {
namespace {

using SyscallFailureTest = FaultTest;

// strace with fault injection; LeakSanitizer cannot work under ptrace, so it is off there.
std::vector<std::string> strace_injecting(const std::string& fault, const std::string& another = "") {
  std::vector<std::string> wrapper{"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-o", "/dev/null", "-e",
                                   "inject=" + fault};
  if (!another.empty()) wrapper.insert(wrapper.end(), {"-e", "inject=" + another});
  return wrapper;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Fails the first, then the second, then the third... call of one system call of a saving
// run (with strace's fault injection) until the save gets through. Each time the run reports
// the error with status 1, and the old file stays as it was with no temporary file beside it.
TEST_F(SyscallFailureTest, EveryFailingCallOfASaveLeavesTheOldFile) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  write_large_state(0.5);
  const struct {
    const char* syscall;
    const char* error;
    int number;
  } faults[] = {{"flock", "EIO", 5},   {"fchmod", "EPERM", 1}, {"write", "ENOSPC", 28},
                {"fsync", "EIO", 5},   {"rename", "EPERM", 1}};
  int failed_runs = 0;
  for (const auto& f : faults) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's runtime probes memory with write() calls of its own, which a failing
    // write would break before the tool runs; the optimised build covers failing writes.
    if (std::strcmp(f.syscall, "write") == 0) continue;
#endif
    const std::string before = read_file(state_path());
    bool saved = false;
    for (int n = 1; n <= 10 && !saved; ++n) {
      SCOPED_TRACE(::testing::Message() << f.syscall << " call " << n);
      RunOptions options;
      options.wrapper = strace_injecting(std::string(f.syscall) + ":error=" + f.error + ":when=" + std::to_string(n));
      const RunResult r = run(dir_.path(), {"component-add", "injected"}, options);
      const std::string after = read_file(state_path());
      if (after != before) {
        saved = true;  // the call failed after the save, or no call was left to fail
        EXPECT_TRUE(velkin_contracts::read_state(after).has_value());
        break;
      }
      ++failed_runs;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("error: ") + std::strerror(f.number) + " (os error " +
                           std::to_string(f.number) + ")\n");
      EXPECT_EQ(strays(), std::vector<std::string>{});
    }
    EXPECT_TRUE(saved) << f.syscall;
  }
  std::printf("%d runs with a failing system call, old file intact each time\n", failed_runs);
}

// Signals interrupting the state file's system calls are retried, not reported.
TEST_F(SyscallFailureTest, InterruptedCallsAreRetried) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  write_large_state(0.5);
  const std::size_t before = load(state_path()).components.size();
  for (const char* syscall : {"flock", "write", "fsync"}) {
    SCOPED_TRACE(syscall);
    RunOptions options;
    options.wrapper = strace_injecting(std::string(syscall) + ":error=EINTR:when=1");
    const RunResult r = run(dir_.path(), {"component-add", "interrupted"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(load(state_path()).components.size(), before + 3);
}

// A state file that no rename can replace (EBUSY and EXDEV, as a file mounted on its own in a
// container answers) is written where it stands, its inode kept. Killed after the bytes are
// written but before the file is cut to size and synced, the run leaves the complete copy beside
// the file, and the next run that takes the lock finishes the write from it.
TEST_F(SyscallFailureTest, AFileThatCannotBeRenamedOverIsWrittenInPlace) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  write_large_state(0.5);
  const ino_t inode = inode_of(state_path());
  const std::size_t before = load(state_path()).components.size();
  for (const char* error : {"EBUSY", "EXDEV"}) {
    RunOptions options;
    options.wrapper = strace_injecting(std::string("rename:error=") + error + ":when=1");
    const RunResult r = run(dir_.path(), {"component-add", error}, options);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(inode_of(state_path()), inode);
  EXPECT_EQ(load(state_path()).components.size(), before + 2);
  EXPECT_EQ(strays(), std::vector<std::string>{});

  RunOptions killed;
  killed.wrapper = strace_injecting("rename:error=EBUSY:when=1", "ftruncate:signal=KILL");
  EXPECT_EQ(run(dir_.path(), {"component-add", "killed"}, killed).status, 128 + SIGKILL);
  EXPECT_EQ(strays(), std::vector<std::string>{".velkin.json.restore"});
  const std::string kept = read_file(dir_ / ".velkin.json.restore");
  // The worst a crash can leave: the file torn, half new bytes and half old.
  write_file(state_path(), kept.substr(0, kept.size() / 2) + read_file(state_path()).substr(kept.size() / 2, 100));
  EXPECT_EQ(run(dir_.path(), {"summary"}).status, 1);  // a reader without the lock sees it torn
  const RunResult mended = run(dir_.path(), {"status"});
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(load(state_path()).components.size(), before + 3);
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velkinctl::faults
