// The public JSONTestSuite parsing files, each spliced in as the value of an unknown member
// of an otherwise empty document: y_ files must load, n_ files must fail with a positioned
// message, i_ files may do either but must not crash or hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velkin_contracts/state_json.hpp"

namespace velkin_contracts {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(JsonConformanceTest, JsonTestSuiteParsingFiles) {
  const fs::path dir = JSON_TEST_SUITE_DIR;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string document = "{\"unknown\": " + read_file(entry.path()) +
                                 ",\"components\":{},\"sources\":{},\"metadata_allowlist\":{},"
                                 "\"incidents\":{},\"rules\":[],\"alerts\":[],\"windows\":[]}";
    const auto state = read_state(document);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(state.has_value()) << state.error();
    } else if (name.starts_with("n_")) {
      ASSERT_FALSE(state.has_value());
      EXPECT_NE(state.error().find(" at line "), std::string::npos) << state.error();
    }
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

}  // namespace
}  // namespace velkin_contracts
