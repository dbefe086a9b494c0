#include <unistd.h>

#include "fault_fixture.hpp"

namespace velkinctl::faults {
namespace {

using ConcurrencyTest = FaultTest;

// Ten processes at once, each running 100 mutating commands of three kinds on one state
// file; every update is found afterwards.
TEST_F(ConcurrencyTest, ConcurrentUpdatesAreNeverLost) {
  constexpr int kWriters = 10;
  constexpr int kBeats = 80, kAdds = 10, kEvals = 10;
  std::vector<std::string> ids;
  for (int i = 0; i < kWriters; ++i) {
    const RunResult r = run(dir_.path(), {"component-add", "writer"});
    ASSERT_EQ(r.status, 0);
    ids.push_back(between(r.out, "component ", " registered"));
    ASSERT_EQ(run(dir_.path(), {"alert-add", ids.back()}).status, 0);
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(::fork());
    if (writers.back() != 0) continue;
    int failures = 0;
    int sequence = 0;
    for (int i = 0; i < kBeats + kAdds + kEvals; ++i) {
      std::vector<std::string> args;
      if (i % 10 == 3) {
        args = {"component-add", "added"};
      } else if (i % 10 == 7) {
        args = {"alert-eval"};
      } else {
        args = {"beat", ids[w], "--status", "degraded", "--sequence", std::to_string(++sequence)};
      }
      if (wait_for(start(dir_.path(), args)) != 0) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  for (pid_t pid : writers) EXPECT_EQ(wait_for(pid), 0);

  const auto state = load(state_path());
  EXPECT_EQ(state.components.size(), static_cast<std::size_t>(kWriters * (1 + kAdds)));
  int writers_seen = 0;
  for (const auto& [id, source] : state.sources) {
    if (state.components.at(source.component_id).name == "writer") {
      ++writers_seen;
      EXPECT_EQ(source.last_sequence, static_cast<std::uint64_t>(kBeats));
    }
  }
  EXPECT_EQ(writers_seen, kWriters);
  // Each writer's rule fired once at most per cooldown: at least once, as its component
  // turned degraded before the first evaluation ended.
  EXPECT_GE(state.alerts.size(), static_cast<std::size_t>(kWriters));
  std::printf("%d concurrent updates, none lost\n", kWriters * (kBeats + kAdds + kEvals));
}

}  // namespace
}  // namespace velkinctl::faults
