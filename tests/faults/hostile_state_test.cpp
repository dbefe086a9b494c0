#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>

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
      EXPECT_EQ(r.err.rfind(std::string("error: ") + c.error, 0), 0u) << r.err.substr(0, 200);
      EXPECT_NE(r.err.find(" at line "), std::string::npos);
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

// Another program truncating the file while a run reads it: the run ends with a read error or
// a parse error, or finishes first; it never dies of a signal.
TEST_F(HostileStateTest, AFileTruncatedWhileReadFailsCleanly) {
  write_large_state(20);
  const std::string bytes = read_file(state_path());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(dir_.path(), {"summary"}).status, 0);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::map<std::string, int> outcomes;
  for (int i = 0; i <= 20; ++i) {
    write_file(state_path(), bytes);
    const std::string delay = std::to_string(static_cast<double>(run_us) * i / 20 / 1e6);
    RunOptions options;
    options.wrapper = {"sh", "-c", "\"$@\" & pid=$!; sleep " + delay + "; : > velkin.json; wait $pid", "sh"};
    const RunResult r = run(dir_.path(), {"summary"}, options);
    SCOPED_TRACE(delay);
    if (r.status == 0) {
      EXPECT_TRUE(r.out.starts_with("components ")) << r.out;
      ++outcomes["finished first"];
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err == "error: Input/output error (os error 5)\n" ||
                  r.err == "error: EOF while parsing a value at line 1 column 0\n")
          << r.err;
      ++outcomes[r.err.substr(7, r.err.size() - 8)];
    }
  }
  for (const auto& [outcome, count] : outcomes) std::printf("%d x %s\n", count, outcome.c_str());
}

}  // namespace
}  // namespace velkinctl::faults
