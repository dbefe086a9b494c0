#include "fault_fixture.hpp"

namespace velkinctl::faults {
namespace {

using FullDiskTest = FaultTest;

// Saves cut short by the file-size limit (SIGXFSZ ignored, so write fails with EFBIG) at
// several points of the new file: the old file stays complete and no temporary file remains.
TEST_F(FullDiskTest, ASaveCutShortLeavesTheOldFile) {
  write_large_state(2);
  const std::string before = read_file(state_path());
  int failed_saves = 0;
  for (const long limit : {0L, 1L, 4096L, static_cast<long>(before.size() / 2),
                           static_cast<long>(before.size())}) {
    SCOPED_TRACE(limit);
    RunOptions options;
    options.file_size_limit = limit;
    const RunResult r = run(dir_.path(), {"component-add", "one-more"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: File too large (os error 27)\n");
    EXPECT_EQ(read_file(state_path()), before);
    EXPECT_EQ(strays(), std::vector<std::string>{});
    ++failed_saves;
  }
  std::printf("%d failed saves, old file intact each time\n", failed_saves);
}

}  // namespace
}  // namespace velkinctl::faults
