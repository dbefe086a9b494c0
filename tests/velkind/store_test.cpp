// A fleet moved into a PostgreSQL store that the test starts itself, and out of it again: the
// schema made by velkind --migrate, a state file with velkind's journal put in by velkin import,
// and velkin export writing back, byte for byte, what the file and its journal hold.
#include <gtest/gtest.h>

#include <csignal>

#include "postgres_server.hpp"
#include "process.hpp"
#include "receiver_client.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkind::e2e {
namespace {

namespace fs = std::filesystem;
using velkinctl::e2e::RunResult;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = velkin_test_support::PostgresServer::start();
    if (!started) GTEST_SKIP() << started.error();
    server_ = std::move(*started);
    url_ = server_->url("fleet");
  }
  RunResult velkin(const std::vector<std::string>& args) {
    velkinctl::e2e::RunOptions options;
    options.program = VELKIN_PATH;
    return velkinctl::e2e::run(dir_.path(), args, options);
  }
  std::string ctl(const std::vector<std::string>& args) { return velkinctl::e2e::run(dir_.path(), args).out; }

  std::unique_ptr<velkin_test_support::PostgresServer> server_;
  std::string url_;
  velkinctl::e2e::ScratchDir dir_;
};

TEST_F(StoreTest, AFileWithItsJournalGoesInAndComesOutByteForByte) {
  const std::string db = velkinctl::e2e::between(ctl({"component-add", "orders-db"}), "component ", " registered");
  const std::string api =
      velkinctl::e2e::between(ctl({"component-add", "orders-api", "--depends-on", db}), "component ", " registered");
  ctl({"beat", db, "--status", "major_outage", "--sequence", "18446744073709551615"});
  ctl({"alert-add", db});
  ctl({"alert-eval"});
  {
    // Beats in the journal, not yet in the file.
    Velkind receiver(dir_.path(), {"--evaluate-every", "0"});
    ASSERT_EQ(request(receiver.port(), "POST", "/beat/" + api + "?status=degraded").status, 200);
    receiver.stop(SIGKILL);
  }
  ASSERT_TRUE(fs::exists(dir_ / "velkin.json.journal.1"));
  const Finished refused = run_velkind(dir_.path(), {"--store", url_});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "velkind: a PostgreSQL store takes --migrate (velkin import fills it); beats are received into the state file\n");
  EXPECT_EQ(velkin({"import", "velkin.json", "--store", url_}).err,
            "velkin: error: the store: the store's schema is at version 0, not 1: run velkind --store URL --migrate\n");
  const Finished migrated = run_velkind(dir_.path(), {"--store", url_, "--migrate"});
  EXPECT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(migrated.out, "applied migration 1\n");
  velkinctl::e2e::write_file(dir_ / "store.url", url_ + "\n");
  EXPECT_EQ(run_velkind(dir_.path(), {"--store-file", "store.url", "--migrate"}).out, "the store's schema is current\n");

  const RunResult imported = velkin({"import", "velkin.json", "--store", url_});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported velkin.json: 2 components, 1 alert\n");
  const std::string file_and_journal = velkin({"export"}).out;
  EXPECT_EQ(velkin({"export", "--store-file", "store.url"}).out, file_and_journal);
  const RunResult again = velkin({"import", "velkin.json", "--store", url_});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "velkin: error: the store: the store holds a fleet already: --replace replaces it\n");
  EXPECT_EQ(velkin({"import", "velkin.json", "--store", url_, "--replace"}).status, 0);
  // What comes out is a state file velkinctl reads.
  ASSERT_EQ(velkin({"export", "--store", url_, "--output", "exported.json"}).status, 0);
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "exported.json"), file_and_journal);
  EXPECT_EQ(ctl({"--state", "exported.json", "summary"}), ctl({"summary"}));

  // velkin's read commands and velkin-page read the store as they read the file.
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"--json", "ls"}, {"show", "orders-api"}, {"alerts"}, {"rules"}, {"check"}}) {
    std::vector<std::string> from_store = command;
    from_store.insert(from_store.end(), {"--store", url_});
    const RunResult file = velkin(command), store = velkin(from_store);
    EXPECT_EQ(store.out, file.out) << command.back();
    EXPECT_EQ(store.status, file.status) << command.back();
  }
  const RunResult nowhere = velkin({"check", "--store", "postgresql://velkin@127.0.0.1:1/none"});
  EXPECT_EQ(nowhere.status, 3);
  EXPECT_TRUE(nowhere.out.starts_with("UNKNOWN: the store: connection to server at \"127.0.0.1\", port 1 failed")) << nowhere.out;
  velkinctl::e2e::RunOptions page;
  page.program = VELKIN_PAGE_PATH;
  const std::vector<std::string> at{"--at", "2026-12-13T12:00:00Z"};
  std::vector<std::string> from_store = at;
  from_store.insert(from_store.end(), {"--store-file", "store.url"});
  EXPECT_EQ(velkinctl::e2e::run(dir_.path(), from_store, page).out, velkinctl::e2e::run(dir_.path(), at, page).out);
  // Edits change the store in a transaction of their own; a refused one or a dry run leaves it.
  const std::string before = velkin({"export", "--store", url_}).out;
  EXPECT_EQ(velkin({"rename", "orders-api", "orders-web", "--store", url_, "-n"}).status, 0);
  const RunResult refused_edit = velkin({"rm", "nothing-here", "--store", url_});
  EXPECT_EQ(refused_edit.status, 1);
  EXPECT_EQ(refused_edit.err, "velkin: no component matches 'nothing-here'\n");
  EXPECT_EQ(velkin({"export", "--store", url_}).out, before);
  const RunResult renamed = velkin({"rename", "orders-api", "orders-web", "--store", url_});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_TRUE(renamed.out.starts_with("renamed orders-api (")) << renamed.out;
  EXPECT_EQ(velkin({"ack", "orders-db", "--store-file", "store.url"}).status, 0);
  const auto edited = velkinctl::e2e::load(dir_ / "velkin.json");  // the file is not touched
  EXPECT_NE(velkin({"show", "orders-web", "--store", url_}).out.find("orders-web"), std::string::npos);
  EXPECT_EQ(velkin({"ack", "orders-db", "--store", url_}).out,
            "nothing to acknowledge: no alert of orders-db is unacknowledged\n");  // the first ack was kept
  EXPECT_EQ(edited.alerts.front().acknowledged, false);

}

}  // namespace
}  // namespace velkind::e2e
