// A fleet moved into a PostgreSQL store that the test starts itself, and out of it again: the
// schema made by velkind --migrate, a state file with velkind's journal put in by velkin import,
// and velkin export writing back, byte for byte, what the file and its journal hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "store_fixture.hpp"

namespace velkind::e2e {
namespace {

namespace fs = std::filesystem;
using velkinctl::e2e::RunResult;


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
  const std::string unmigrated = "the store's schema is at version 0, not 8: run velkind --store URL --migrate\n";
  const Finished refused = run_velkind(dir_.path(), {"--store", url_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "velkind: the store: " + unmigrated);
  EXPECT_EQ(velkin({"import", "velkin.json", "--store", url_}).err, "velkin: error: the store: " + unmigrated);
  const Finished migrated = run_velkind(dir_.path(), {"--store", url_, "--migrate"});
  EXPECT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(migrated.out, "applied migration 1\napplied migration 2\napplied migration 3\napplied migration 4\napplied migration 5\napplied migration 6\napplied migration 7\napplied migration 8\n");
  velkinctl::e2e::write_file(dir_ / "store.url", url_ + "\n");
  EXPECT_EQ(run_velkind(dir_.path(), {"--store-file", "store.url", "--migrate"}).out, "the store's schema is current\n");

  ASSERT_EQ(velkin({"set", "orders-api", "-l", "team=payments", "--owner", "ops@example.com"}).status, 0);
  const RunResult imported = velkin({"import", "velkin.json", "--store", url_});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported velkin.json: 2 components, 1 alert, the details of 1 component\n");
  const std::string file_and_journal = velkin({"export"}).out;
  EXPECT_EQ(velkin({"export", "--store-file", "store.url"}).out, file_and_journal);
  const RunResult again = velkin({"import", "velkin.json", "--store", url_});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "velkin: error: the store: the store holds a fleet already: --replace replaces it\n");
  EXPECT_EQ(velkin({"import", "velkin.json", "--store", url_, "--replace"}).status, 0);
  // What comes out is a state file velkinctl reads.
  ASSERT_EQ(velkin({"export", "--store", url_, "--output", "exported.json"}).status, 0);
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "exported.json"), file_and_journal);
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "exported.json.details"), velkinctl::e2e::read_file(dir_ / "velkin.json.details"));
  EXPECT_EQ(ctl({"--state", "exported.json", "summary"}), ctl({"summary"}));

  // velkin's read commands and velkin-page read the store as they read the file.
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"--json", "ls"}, {"show", "orders-api"}, {"alerts"}, {"rules"}, {"check"}}) {
    std::vector<std::string> from_store = command;
    from_store.insert(from_store.end(), {"--store", url_});
    // Ages are shown in whole seconds: the store's run, between two of the file's, shows what one
    // of them shows.
    const RunResult file = velkin(command), store = velkin(from_store), file_after = velkin(command);
    EXPECT_EQ(store.out, store.out == file_after.out ? file_after.out : file.out) << command.back();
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

// velkin's adding and incident commands run a fleet in the store with no state file at all.
TEST_F(StoreTest, AFleetIsRunOnAStoreWithoutAStateFile) {
  ASSERT_EQ(run_velkind(dir_.path(), {"--store", url_, "--migrate"}).status, 0);
  const std::vector<std::string> store{"--store", url_};
  auto on_store = [&](std::vector<std::string> args) {
    args.insert(args.end(), store.begin(), store.end());
    const RunResult r = velkin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_TRUE(on_store({"add", "orders-db", "--kind", "database"}).starts_with("added orders-db "));
  on_store({"add", "orders-api", "--depends-on", "orders-db"});
  on_store({"rule", "add", "orders-db"});
  on_store({"beat", "orders-db", "--status", "major_outage"});
  const std::string incident = velkinctl::e2e::between(on_store({"incident", "open", "orders-db"}), "incident ", " opened");
  EXPECT_EQ(on_store({"incident", "move", incident, "acknowledged"}), "incident " + incident + " → Acknowledged\n");
  on_store({"maintenance", "plan", "orders-api", "--for", "1h"});
  EXPECT_FALSE(fs::exists(dir_ / "velkin.json"));
  const auto fleet = exported();
  EXPECT_EQ(fleet.components.size(), 2u);
  EXPECT_EQ(fleet.rules.size(), 1u);
  EXPECT_EQ(fleet.windows.size(), 1u);
  EXPECT_EQ(fleet.incidents.at(*velkin_contracts::IncidentId::from_str(incident)).status,
            velkin_contracts::IncidentStatus::Acknowledged);
  EXPECT_EQ(ctl({"--state", "exported.json", "summary"}), "components 2 · open incidents 1 · rules 1 · alerts 0 · windows 1\n");
}

// A fleet file applied to a store in one transaction: again, it writes nothing; what the store
// holds, as a fleet file, changes nothing; a refusal leaves the store as it was.
TEST_F(StoreTest, AFleetFileIsAppliedToAStore) {
  ASSERT_EQ(run_velkind(dir_.path(), {"--store", url_, "--migrate"}).status, 0);
  auto apply = [&](const std::string& text, std::vector<std::string> more = {}) {
    velkinctl::e2e::write_file(dir_ / "fleet.yaml", text);
    std::vector<std::string> args{"apply", "fleet.yaml", "--store", url_};
    args.insert(args.end(), more.begin(), more.end());
    return velkin(args);
  };
  const std::string shop =
      "components:\n  - {name: orders-db, kind: database, labels: {team: dba}}\n"
      "  - {name: orders-api, depends_on: [orders-db], rules: [{trigger: partial_outage}]}\n  - {name: legacy}\n";
  const RunResult first = apply(shop);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.ends_with("applied: 3 added, 0 changed, 0 removed\n")) << first.out;
  const auto fleet = exported();
  EXPECT_EQ(fleet.components.size(), 3u);
  EXPECT_EQ(fleet.rules.size(), 1u);
  EXPECT_NE(velkinctl::e2e::read_file(dir_ / "exported.json.details").find("\"team\":\"dba\""), std::string::npos);
  const std::string bytes = velkinctl::e2e::read_file(dir_ / "exported.json");
  EXPECT_EQ(apply(shop).out, "nothing to change: the state is as the file says\n");
  const RunResult text = velkin({"export", "--fleet", "--store", url_});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(apply(text.out).out, "nothing to change: the state is as the file says\n");
  EXPECT_EQ(exported(), fleet);
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "exported.json"), bytes);

  const RunResult refused = apply("components:\n  - {name: orders-db, depends_on: [nobody]}\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "velkin: fleet.yaml: no component of the file is named 'nobody' at line 2 column 36\n");
  const RunResult pruned = apply("components:\n  - {name: orders-db, labels: {}}\n  - {name: orders-api, rules: []}\n", {"--prune"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_TRUE(pruned.out.ends_with("applied: 0 added, 2 changed, 1 removed\n")) << pruned.out;
  const auto after = exported();
  EXPECT_EQ(after.components.size(), 2u);
  EXPECT_TRUE(after.rules.empty());
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "exported.json.details").find("dba"), std::string::npos);
}

TEST_F(StoreTest, VelkindReceivesIntoTheStoreAndSeesOtherProgramsEdits) {
  const std::string db = add("orders-db");
  const std::string api = add("orders-api", {"--depends-on", db});
  ctl({"alert-add", db});
  fill_store();
  const std::string file = velkinctl::e2e::read_file(dir_ / "velkin.json");
  Velkind receiver(dir_.path(), {"--store", url_, "--evaluate-every", "1"});
  EXPECT_EQ(request(receiver.port(), "POST", "/beat/" + db + "?status=major_outage&sequence=5").status, 200);
  EXPECT_EQ(request(receiver.port(), "POST", "/beat/" + api + "?sequence=7").status, 200);
  auto fleet = exported();
  EXPECT_EQ(sequence_of(fleet, db), 5u);
  EXPECT_EQ(sequence_of(fleet, api), 7u);
  EXPECT_EQ(fleet.alerts.size(), 1u);  // fired with the beat that changed the database's status
  EXPECT_EQ(ctl({"--state", "exported.json", "status", "orders-db"}).substr(0, 25), ctl({"status", "orders-db"}).substr(0, 25));

  // An edit of another program's is seen by velkind within moments, and its next commit keeps it.
  ASSERT_EQ(velkin({"rename", "orders-api", "orders-web", "--store", url_}).status, 0);
  EXPECT_TRUE(eventually([&] {
    return request(receiver.port(), "GET", "/status").body.find("orders-web") != std::string::npos;
  }, std::chrono::seconds(5)));
  EXPECT_EQ(request(receiver.port(), "POST", "/beat/" + api).status, 200);
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  fleet = exported();
  EXPECT_EQ(fleet.components.at(*velkin_contracts::ComponentId::from_str(api)).name, "orders-web");
  EXPECT_EQ(sequence_of(fleet, api), 8u);
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "velkin.json"), file);  // the file is not the store
}

// Clients beat while the database is stopped and started again: 503 while it is down, every beat
// answered 200 in the store, and velkind takes beats again without a restart.
TEST_F(StoreTest, ARestartOfTheDatabaseUnderLoadLosesNoAnsweredBeat) {
  constexpr std::size_t kClients = 4;
  std::vector<std::string> ids;
  for (std::size_t c = 0; c < kClients; ++c) ids.push_back(add("worker-" + std::to_string(c)));
  fill_store();
  Velkind receiver(dir_.path(), {"--store", url_, "--evaluate-every", "1"});
  std::atomic<bool> go_on = true;
  std::array<std::atomic<std::uint64_t>, kClients> answered{};  // the highest sequence answered 200
  std::atomic<int> unavailable = 0, other = 0;
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::optional<Connection> connection;
      for (std::uint64_t sequence = 1; go_on; ++sequence) {
        if (!connection) connection.emplace(receiver.port());
        const HttpAnswer answer =
            connection->send("POST /beat/" + ids[c] + "?sequence=" + std::to_string(sequence) + " HTTP/1.1\r\nHost: x\r\n\r\n")
                ? connection->receive()
                : HttpAnswer{};
        if (answer.status == 200) {
          answered[c] = sequence;
        } else if (answer.status == 503 && answer.header("retry-after") == "1") {
          ++unavailable;
        } else if (answer.status == 0) {
          connection.reset();
        } else {
          ++other;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // The clients stop and are joined however the test ends.
  const struct Joined {
    std::atomic<bool>& go_on;
    std::vector<std::thread>& threads;
    ~Joined() {
      go_on = false;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joined{go_on, clients};
  const auto all_past = [&](const std::array<std::uint64_t, kClients>& marks) {
    return eventually([&] {
      for (std::size_t c = 0; c < kClients; ++c) {
        if (answered[c] <= marks[c]) return false;
      }
      return true;
    });
  };
  EXPECT_TRUE(all_past({}));
  ASSERT_TRUE(server_->halt());
  EXPECT_TRUE(eventually([&] { return unavailable > 20; }, std::chrono::seconds(10)));
  EXPECT_EQ(request(receiver.port(), "GET", "/readyz").status, 503);
  std::array<std::uint64_t, kClients> at_resume{};
  for (std::size_t c = 0; c < kClients; ++c) at_resume[c] = answered[c];
  ASSERT_TRUE(server_->resume());
  EXPECT_TRUE(all_past(at_resume)) << receiver.log();
  go_on = false;
  for (auto& t : clients) t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(request(receiver.port(), "GET", "/readyz").status, 200);
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  const auto fleet = exported();
  for (std::size_t c = 0; c < kClients; ++c) EXPECT_GE(sequence_of(fleet, ids[c]), answered[c]) << c;
}

}  // namespace
}  // namespace velkind::e2e
