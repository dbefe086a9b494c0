#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fault_fixture.hpp"

namespace velkinctl::faults {
namespace {

using HostileStateTest = FaultTest;

const std::string kTail =
    "\"sources\":{},\"metadata_allowlist\":{},\"incidents\":{},\"rules\":[],\"alerts\":[],"
    "\"windows\":[]}";

// A document whose components map holds `components` and whose first member is `unknown`.
std::string document(const std::string& unknown, const std::string& components = "{}") {
  return "{\"unknown\":" + unknown + ",\"components\":" + components + "," + kTail;
}

std::string component_named(const std::string& name_json) {
  return "{\"67e55044-10b1-426f-9247-bb680e5fe0c8\":{\"contract_version\":1,"
         "\"component_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
         "\"tenant_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
         "\"workspace_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"product_id\":\"saltline\","
         "\"name\":" + name_json + ",\"component_type\":\"api\",\"region\":null,"
         "\"status\":\"operational\",\"dependencies\":[],\"created_at\":\"2024-05-01T10:00:00Z\","
         "\"updated_at\":\"2024-05-01T10:00:00Z\"}}";
}

// Each hostile file either loads or ends in a positioned error; never a crash or a hang, and
// memory stays within a small multiple of the file.
TEST_F(HostileStateTest, HostileFilesLoadOrFailCleanly) {
  const std::size_t deep = 100000;
  const struct {
    const char* name;
    std::string content;
    const char* error;  // nullptr: the file loads
  } cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blanks only", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"something after the document", document("0") + "\n x", "trailing characters at line 2 column 2"},
      {"a missing member", "{\"components\":{}}", "missing field `sources` at line 1 column 17"},
      {"deep arrays", document(std::string(deep, '[') + std::string(deep, ']')), nullptr},
      {"deep objects", document([&] {
         std::string s;
         for (std::size_t i = 0; i < deep; ++i) s += "{\"a\":";
         return s + "0" + std::string(deep, '}');
       }()), nullptr},
      {"unclosed depth", document(std::string(deep, '[')), "expected value"},
      {"huge string", document("\"" + std::string(50'000'000, 'x') + "\""), nullptr},
      {"huge name", document("0", component_named("\"" + std::string(20'000'000, 'n') + "\"")), nullptr},
      {"long number", document(std::string(1'000'000, '7')), nullptr},
      {"long number in a field",
       "{\"components\":{},\"sources\":{\"67e55044-10b1-426f-9247-bb680e5fe0c8\":{\"source_id\":"
       "\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"component_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
       "\"expected_interval_seconds\":" + std::string(100'000, '9') +
           "}},\"metadata_allowlist\":{},\"incidents\":{},\"rules\":[],\"alerts\":[],\"windows\":[]}",
       "invalid value: integer"},
      {"invalid UTF-8 in a name", document("0", component_named("\"a\xff\xfe\"")), "invalid unicode code point"},
      {"invalid UTF-8 skipped", document("\"a\xff\xfe\""), nullptr},
      {"NUL in a string", document("0", component_named(std::string("\"a\0b\"", 5))),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"NUL between tokens", document(std::string("\0", 1)), "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(state_path(), c.content);
    RunOptions options;
    options.measure_memory = true;
    const RunResult r = run(dir_.path(), {"summary"}, options);
    if (c.error == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(std::string("error: ") + c.error, 0), 0u) << r.err.substr(0, 200);
      EXPECT_NE(r.err.find(" at line "), std::string::npos);
      // A writing run fails the same way and leaves the file as it was.
      const RunResult writing = run(dir_.path(), {"status"});
      EXPECT_EQ(writing.status, 1);
      EXPECT_EQ(writing.err, r.err);
      EXPECT_EQ(read_file(state_path()), c.content);
    }
    EXPECT_LT(r.max_rss_kb * 1024, static_cast<long>(3 * c.content.size()) + (64 << 20));
  }
}

// A file of several hundred megabytes: a generated document padded with whitespace after its end.
TEST_F(HostileStateTest, AVeryLargeFileLoadsWithinBoundedMemory) {
  write_large_state(40);
  {
    const int fd = ::open(state_path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string spaces(1 << 20, ' ');
    for (int i = 0; i < 280; ++i) ASSERT_EQ(::write(fd, spaces.data(), spaces.size()), static_cast<ssize_t>(spaces.size()));
    ::close(fd);
  }
  const auto size = static_cast<long>(fs::file_size(state_path()));
  ASSERT_GT(size, 300L << 20);
  RunOptions options;
  options.measure_memory = true;
  const RunResult r = run(dir_.path(), {"summary"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(r.max_rss_kb, 0);
  EXPECT_LT(r.max_rss_kb * 1024, 2 * size);
}

// Another program truncating the file while a run reads it. strace holds the run once it has
// mapped the file (the close that follows waits) while the test truncates the file; reading
// the mapping then faults, and the run ends with a read error instead of dying of the signal.
TEST_F(HostileStateTest, AFileTruncatedWhileReadFailsCleanly) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  write_large_state(2);
  const std::string path = fs::canonical(state_path()).string();
  std::atomic<bool> truncated = false;
  std::thread truncate([&] {
    // Until some process maps the file, for at most 30 s.
    for (int poll = 0; poll < 30000 && !truncated; ++poll) {
      for (const auto& process : fs::directory_iterator("/proc")) {
        if (read_file(process.path() / "maps").find(path) != std::string::npos) {
          fs::resize_file(path, 0);
          truncated = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  RunOptions options;
  options.wrapper = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o", "/dev/null", "-P", path,
                     "-e", "inject=close:delay_enter=2000000"};
  const RunResult r = run(dir_.path(), {"summary"}, options);
  truncate.join();
  ASSERT_TRUE(truncated);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: Input/output error (os error 5)\n");
}

}  // namespace
}  // namespace velkinctl::faults
