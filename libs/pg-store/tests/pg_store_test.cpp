// The store against a real PostgreSQL that the test starts: the schema made and kept current,
// and a document put in and taken out again, written byte for byte as it was, with the values
// PostgreSQL's plain types cannot hold.
#include "velkin_pg_store/pg_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "postgres_server.hpp"
#include "velkin_pg_store/fleet_session.hpp"
#include "velkin_engine/changes.hpp"
#include "state_generator.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkin_pg_store {
namespace {

using namespace velkin_contracts;

class PgStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = velkin_test_support::PostgresServer::start();
    if (started) server_ = std::move(*started);
    else why_ = started.error();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << why_;
  }
  // A database of its own for each test, migrated.
  std::string fresh(const std::string& name) {
    const std::string url = server_->url(name);
    const auto applied = migrate(url);
    EXPECT_TRUE(applied) << applied.error();
    return url;
  }

  static inline std::unique_ptr<velkin_test_support::PostgresServer> server_;
  static inline std::string why_;
};

// A document with every value a plain column would change: NUL in texts, the largest sequence,
// the first and last instants the file holds, lists out of identifier order, every target.
VigilState edges() {
  VigilState s = velkin_generator::generate_state({.components = 6, .incidents = 2, .rules = 4, .alerts = 9, .windows = 3});
  auto component = s.components.begin();
  component->second.name = std::string("nul\0inside\ttab\nline\\", 21);
  component->second.region = std::string("\0", 1);
  component->second.created_at = Timestamp::from_unix_seconds(Timestamp::kFirstRfc3339Second);
  component->second.updated_at = Timestamp::from_unix_seconds(Timestamp::kMaxUnixSeconds);
  component->second.dependencies.insert(*ComponentId::from_str("ffffffff-ffff-4fff-bfff-ffffffffffff"));  // gone
  auto source = s.sources.begin();
  source->second.last_sequence = std::numeric_limits<std::uint64_t>::max();
  s.metadata_allowlist[source->first] = {std::string("\0key", 4), "plain"};
  (++source)->second.last_seen_at.reset();
  source->second.last_sequence = 0;
  s.incidents.begin()->second.title = std::string("outage\0", 7);
  s.incidents.begin()->second.resolved_at.reset();
  std::reverse(s.rules.begin(), s.rules.end());
  std::reverse(s.windows.begin(), s.windows.end());
  std::rotate(s.alerts.begin(), s.alerts.begin() + 4, s.alerts.end());
  s.rules[0].target = QuillonTask{std::string("template\0", 9)};
  s.rules[1].target = SmtpByReference{""};
  s.rules[2].target = KeldeskNotification{};
  s.alerts[0].target = FerrowSignedWebhook{"hook"};
  s.alerts[1].acknowledged = true;
  s.windows[0].title = std::string("\0", 1);
  return s;
}

TEST_F(PgStoreTest, MigrationsApplyOnceAndTheStoreStartsEmpty) {
  const std::string url = server_->url("migrations");
  const auto first = migrate(url);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(migrate(url), std::vector<int>{});
  const auto empty = export_state(url);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(write_state(empty->state), write_state(VigilState{}));
  const auto unmigrated = export_state(server_->url("unmigrated"));
  ASSERT_FALSE(unmigrated);
  EXPECT_EQ(unmigrated.error(), "the store's schema is at version 0, not 8: run velkind --store URL --migrate");
}

TEST_F(PgStoreTest, ADocumentComesBackByteForByte) {
  const std::string url = fresh("edges");
  const VigilState original = edges();
  const std::string bytes = write_state(original);
  const auto read = read_state(bytes);  // a document the file holds
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(*read, original);
  // With the details of its components: texts as written, those of a component it lacks dropped.
  FleetDetails details;
  const ComponentId first = original.components.begin()->first;
  details[first] = {{{"team", "pay\\ments \"quoted\""}, {"env", "\xC3\xA9t\xC3\xA9"}}, "ops@example.com", "the \"API\"", "Payments", 99.95};
  details[ComponentId::new_id()].owner = "nobody";
  ASSERT_TRUE(import_state(url, original, details, {}, false));
  const auto back = export_state(url);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->state, original);
  EXPECT_EQ(write_state(back->state), bytes);
  EXPECT_EQ(back->details, (FleetDetails{{first, details[first]}}));

  const auto again = import_state(url, original, {}, {}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the store holds a fleet already: --replace replaces it");
  const VigilState larger = velkin_generator::generate_state(velkin_generator::DocumentSize::about_megabytes(2));
  ASSERT_TRUE(import_state(url, larger, {}, {}, true));
  EXPECT_EQ(write_state(export_state(url)->state), write_state(larger));
  EXPECT_TRUE(export_state(url)->details.empty());
}

// Written behind the store's back, what the model has no room for is refused by the database.
TEST_F(PgStoreTest, ConstraintsRefuseWhatTheModelCannotHold) {
  const std::string url = fresh("constraints");
  ASSERT_TRUE(import_state(url, edges(), {}, {}, false));
  EXPECT_TRUE(server_->sql("constraints", "UPDATE sources SET last_sequence = 18446744073709551615"));
  for (const char* statement : {"UPDATE sources SET last_sequence = 18446744073709551616",
                                "UPDATE sources SET last_sequence = -1", "UPDATE components SET status = 'broken'",
                                "UPDATE rules SET target_reference = NULL WHERE target = 'quillon_task'",
                                "UPDATE rules SET target_reference = 'x' WHERE target = 'keldesk_notification'",
                                "INSERT INTO component_dependencies VALUES (gen_random_uuid(), gen_random_uuid())",
                                "INSERT INTO component_details (component_id, slo) VALUES (gen_random_uuid(), 100.5)"}) {
    EXPECT_FALSE(server_->sql("constraints", statement)) << statement;
  }
  const auto nowhere = export_state("postgresql://velkin@127.0.0.1:1/none");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().starts_with("connection to server at \"127.0.0.1\", port 1 failed")) << nowhere.error();
}

// A receiver's commit is recorded with the rows it writes, under its outbox's mark, so that it
// can tell at its next start whether the commit was kept; a commit left unwritten records nothing.
TEST_F(PgStoreTest, ACommitIsRecordedUnderItsOutboxsMark) {
  const std::string url = fresh("marks");
  VigilState fleet = velkin_generator::generate_state({.components = 2, .incidents = 0, .rules = 0, .alerts = 0, .windows = 0});
  ASSERT_TRUE(import_state(url, fleet, {}, {}, false));
  FleetSession session(url, std::chrono::seconds(5));
  auto last = session.last_commit("outbox-a");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, 0u);
  const auto beat = [&](std::uint64_t sequence) {
    auto begun = session.begin(fleet);
    EXPECT_TRUE(begun) << begun.error();
    auto& source = fleet.sources.begin()->second;
    source.last_sequence = sequence;
    source.last_seen_at = Timestamp::from_unix_seconds(1765600000 + static_cast<std::int64_t>(sequence));
    return velkin_engine::Changes{velkin_engine::BeatChange{source.component_id, source.source_id, sequence,
                                                            ComponentStatus::Operational, *source.last_seen_at}};
  };
  ASSERT_TRUE(session.commit(fleet, beat(1), FleetSession::CommitMark{"outbox-a", 7}));
  (void)beat(2);
  session.abandon();  // a commit whose notices could not be kept
  ASSERT_TRUE(session.commit(fleet, beat(3), FleetSession::CommitMark{"outbox-b", 2}));
  EXPECT_EQ(session.last_commit("outbox-a"), 7u);
  EXPECT_EQ(session.last_commit("outbox-b"), 2u);
}

}  // namespace
}  // namespace velkin_pg_store
