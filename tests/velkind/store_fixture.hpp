// A PostgreSQL server of the test's own with a database for the fleet, and the programs run on
// it: velkinctl and velkin in a scratch folder, velkind started by the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "postgres_server.hpp"
#include "process.hpp"
#include "receiver_client.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkind::e2e {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = velkin_test_support::PostgresServer::start();
    if (!started) GTEST_SKIP() << started.error();
    server_ = std::move(*started);
    url_ = server_->url("fleet");
  }
  velkinctl::e2e::RunResult velkin(const std::vector<std::string>& args) {
    velkinctl::e2e::RunOptions options;
    options.program = VELKIN_PATH;
    return velkinctl::e2e::run(dir_.path(), args, options);
  }
  std::string ctl(const std::vector<std::string>& args) { return velkinctl::e2e::run(dir_.path(), args).out; }
  std::string add(const std::string& name, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"component-add", name};
    args.insert(args.end(), more.begin(), more.end());
    return velkinctl::e2e::between(ctl(args), "component ", " registered");
  }
  // The state file's fleet in a migrated store.
  void fill_store() {
    ASSERT_EQ(run_velkind(dir_.path(), {"--store", url_, "--migrate"}).status, 0);
    const velkinctl::e2e::RunResult imported = velkin({"import", "velkin.json", "--store", url_});
    ASSERT_EQ(imported.status, 0) << imported.err;
  }
  velkin_contracts::VigilState exported() {
    const velkinctl::e2e::RunResult written = velkin({"export", "--store", url_, "--output", "exported.json"});
    EXPECT_EQ(written.status, 0) << written.err;
    return velkinctl::e2e::load(dir_ / "exported.json");
  }
  static std::uint64_t sequence_of(const velkin_contracts::VigilState& fleet, const std::string& component) {
    for (const auto& [id, source] : fleet.sources) {
      if (source.component_id.to_string() == component) return source.last_sequence;
    }
    return 0;
  }

  std::unique_ptr<velkin_test_support::PostgresServer> server_;
  std::string url_;
  velkinctl::e2e::ScratchDir dir_;
};

}  // namespace velkind::e2e
