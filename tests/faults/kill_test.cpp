#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "fault_fixture.hpp"

namespace velkinctl::faults {
namespace {

using KillTest = FaultTest;

// Mutating runs on a few megabytes, each killed with SIGKILL at a random moment: afterwards
// the file is always the complete old document or the complete new one.
TEST_F(KillTest, AKilledSaveNeverTearsTheFile) {
  write_large_state(3);
  const std::vector<std::vector<std::string>> commands = {
      {"component-add", "killed"}, {"alert-eval"}, {"status"}, {"maintenance", target_}};
  // How long one run takes (the quickest of three: the first is cold), so that kills land
  // anywhere in it, the save included.
  auto run_time = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run(dir_.path(), commands[0]).status, 0);
    run_time = std::min(run_time, std::chrono::steady_clock::now() - t0);
  }
  // The longest delay follows how the runs go on this machine, busy or not: it shrinks after a
  // run that ended before its kill and grows after a run the kill ended, so that about as many
  // kills land inside runs as after them, whatever the machine's load.
  const double run_us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(run_time).count());
  double max_delay_us = run_us * 1.5;

  std::mt19937 random(12345);
  std::string previous = read_file(state_path());
  int kills = 0, torn = 0, completed_before_kill = 0, replaced = 0;
  for (int i = 0; i < 500; ++i) {
    const pid_t pid = start(dir_.path(), commands[i % commands.size()]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (static_cast<long>(max_delay_us) + 1)));
    ::kill(pid, SIGKILL);  // also "succeeds" on a run that has ended and not been waited for
    const int status = wait_for(pid);
    if (status == 128 + SIGKILL) ++kills;
    if (status == 0) ++completed_before_kill;
    max_delay_us = std::clamp(max_delay_us * (status == 0 ? 0.9 : 1.05), run_us / 10, run_us * 4);
    const std::string now = read_file(state_path());
    if (now != previous) {
      ++replaced;
      if (!velkin_contracts::read_state(now)) ++torn;
    }
    previous = now;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(kills + completed_before_kill, 500);
  EXPECT_GE(kills, 150);
  RecordProperty("kills", kills);
  RecordProperty("replaced", replaced);
  std::printf("kills %d, completed before the kill %d, files replaced %d, torn %d\n", kills,
              completed_before_kill, replaced, torn);
  // Killed savers leave temporary files; the next writer clears them under the lock.
  ASSERT_EQ(run(dir_.path(), {"status"}).status, 0);
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velkinctl::faults
