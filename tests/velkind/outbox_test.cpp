// The outbox on a real file: damaged lines said and passed over, a file that stays small however
// many outcomes it records, keeping what is pending and the outages under way; and what a commit
// tells counts only if the commit was kept.
#include "outbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "delivery_fixture.hpp"
#include "full_disk.hpp"
#include "process.hpp"
#include "receiver_client.hpp"

namespace velkind::e2e {
namespace {

namespace fs = std::filesystem;

TEST(OutboxTest, DamagedLinesAreLoggedWithTheirNumbersAndPassedOver) {
  velkinctl::e2e::ScratchDir dir;
  const fs::path path = dir / "velkin.json.outbox";
  velkinctl::e2e::write_file(path, R"({"op":"pending","key":"k1","receiver":"r","first_at":1,"body":{}}
not json at all
{"op":"pending","key":"k2","receiver":"r","first_at":1,"body":{}}
{"op":"pending","key":"k3","rec)");
  testing::internal::CaptureStderr();
  auto box = Outbox::open(path.string());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(box) << box.error();
  ASSERT_TRUE(box->settle(false));
  EXPECT_EQ(box->pending().size(), 2u);
  EXPECT_EQ(log, "<4>velkind: passed over a damaged line of the outbox file=" + path.string() + " line=2\n" +
                     "<4>velkind: passed over a damaged line of the outbox file=" + path.string() + " line=4\n");
}

TEST(OutboxTest, OutcomesAreCompactedAwayWhileRunning) {
  velkinctl::e2e::ScratchDir dir;
  const fs::path path = dir / "velkin.json.outbox";
  std::optional<Outbox> box;
  {
    auto opened = Outbox::open(path.string());
    ASSERT_TRUE(opened) << opened.error();
    box.emplace(std::move(*opened));
    ASSERT_TRUE(box->settle(false));
  }
  Delivery kept{"kept", "r", "{}", 1, "an-alert", {}, {}, {}, 0};
  // An outage told and one that is over.
  const auto rule = *velkin_contracts::RuleId::from_str("11111111-1111-4111-8111-111111111111");
  const auto over = *velkin_contracts::RuleId::from_str("22222222-2222-4222-8222-222222222222");
  const auto component = *velkin_contracts::ComponentId::from_str("33333333-3333-4333-8333-333333333333");
  const Thread thread{rule, component, velkin_contracts::Timestamp::from_unix_seconds(1765600000), "a1", "a2",
                      {"chat", "mail"}, 1765600300, 2, 1765600400, false, std::nullopt};
  Thread ended = thread;
  ended.rule = over;
  ASSERT_TRUE(box->add({{kept}, {}, {}, {thread, ended}, {}, {}}));
  ASSERT_TRUE(box->add({{}, {}, {}, {}, {over}, {}}));
  std::uintmax_t largest = 0;
  for (int i = 0; i < 1000; ++i) {
    const Delivery d{"k" + std::to_string(i), "r", R"({"padding":")" + std::string(200, 'x') + R"("})", 1, {}, {}, {}, {}, 0};
    ASSERT_TRUE(box->add({{d}, {}, {}, {}, {}, {}}));
    box->done(d, "delivered");
    largest = std::max(largest, fs::file_size(path));
  }
  EXPECT_LT(largest, 64u * 1024);  // a thousand outcomes would be over 250 KB
  // What is still pending survives it, as a restart reads it.
  box.reset();
  auto reopened = Outbox::open(path.string());
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->settle(false));
  ASSERT_EQ(reopened->pending().size(), 1u);
  EXPECT_EQ(reopened->pending()[0].key, "kept");
  EXPECT_EQ(reopened->pending()[0].alert, "an-alert");
  EXPECT_EQ(reopened->threads(), (Threads{{rule, thread}}));
}

Delivery delivery(const std::string& key) { return Delivery{key, "r", "{}", 1, {}, {}, {}, {}, 0}; }

std::vector<std::string> keys(const std::vector<Delivery>& deliveries) {
  std::vector<std::string> out;
  for (const Delivery& d : deliveries) out.push_back(d.key);
  return out;
}

// The lines of a commit stand once it is kept; those of a commit that failed are void; the last
// commit's, in doubt after a crash, stand only if the start finds it kept; and the lines of an
// addition that could not be written are void before any later line.
TEST(OutboxTest, ACommitsLinesStandOnlyIfTheCommitWasKept) {
  velkinctl::e2e::ScratchDir dir;
  const fs::path path = dir / "velkin.json.outbox";
  const auto rule = *velkin_contracts::RuleId::from_str("11111111-1111-4111-8111-111111111111");
  const auto component = *velkin_contracts::ComponentId::from_str("33333333-3333-4333-8333-333333333333");
  const Thread outage{rule, component, velkin_contracts::Timestamp::from_unix_seconds(1765600000), "a1", "a1",
                      {"r"}, 1765600000, 1, std::nullopt, false, std::nullopt};
  Thread resolved = outage;
  resolved.notices = 2;
  resolved.resolved = true;
  const CommitPlace place{velkin_state_store::JournalPosition{{10, 20}, 1, 44, 99}};
  {
    auto box = Outbox::open(path.string());
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->settle(false));
    ASSERT_TRUE(box->add({{delivery("told")}, {}, {}, {outage}, {}, {}}));
    const auto kept = box->add({{delivery("kept")}, {}, {}, {}, {}, {}}, place);
    ASSERT_TRUE(kept);
    box->confirm(*kept);
    // A commit whose records were not kept: void on disk and at once in what is pending.
    const auto failed = box->add({{delivery("failed")}, {}, {}, {resolved}, {}, {}}, place);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(box->void_commit(*failed, Threads{{rule, outage}}));
    EXPECT_EQ(keys(box->pending()), (std::vector<std::string>{"told", "kept"}));
    EXPECT_EQ(box->threads(), (Threads{{rule, outage}}));
    // One that no line could be written for: owed, then void before the next lines.
    {
      const FullDisk full(fs::file_size(path) + 10);
      EXPECT_FALSE(box->add({{delivery("unwritten")}, {}, {}, {}, {}, {}}, place));
    }
    ASSERT_TRUE(box->add({{delivery("last")}, {}, {}, {resolved}, {}, {}}, place));  // then a crash
  }
  const std::string written = velkinctl::e2e::read_file(path);
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "the last commit kept" : "the last commit not kept");
    velkinctl::e2e::write_file(path, written);
    auto box = Outbox::open(path.string());
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->in_doubt());
    EXPECT_EQ(box->in_doubt()->place, place);
    ASSERT_TRUE(box->settle(kept));
    EXPECT_EQ(keys(box->pending()), kept ? (std::vector<std::string>{"told", "kept", "last"})
                                         : (std::vector<std::string>{"told", "kept"}));
    EXPECT_EQ(box->threads(), (Threads{{rule, kept ? resolved : outage}}));
    EXPECT_FALSE(box->in_doubt());
  }
}

using OutboxCommitTest = DeliveryTest;

// A commit whose journal cannot be written tells nothing: its `resolved` is void before its beat
// is answered, not counted as a backlog, and not told after a restart; the beat that is kept
// later tells it once.
TEST_F(OutboxCommitTest, ACommitThatFailsTellsNothingNowOrAfterARestart) {
  const std::string id = troubled("db", "major_outage");
  log_receiver(R"(,"resolve_after":"0s")");
  const std::vector<std::string> args{"--receivers", "receivers.json", "--evaluate-every", "1"};
  const auto count = [&](const std::string& kind) {
    const auto lines = told();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find("\"kind\":\"" + kind + "\"") != std::string::npos; });
  };
  {
    Velkind velkind(dir_.path(), args);
    ASSERT_TRUE(eventually([&] { return count("firing") == 1; })) << velkind.log();
  }
  const std::string beat = "POST /beat/" + id + "?status=operational";
  {
    std::optional<Velkind> velkind;
    {
      const FullDisk full(64 * 1024);  // no room for the journal's first segment
      velkind.emplace(dir_.path(), args);
    }
    const HttpAnswer refused = request(velkind->port(), "POST", "/beat/" + id + "?status=operational");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(request(velkind->port(), "GET", "/metrics").body.find("velkin_outbox_backlog 0\n"), std::string::npos);
    EXPECT_NE(velkinctl::e2e::read_file(dir_ / "velkin.json.outbox").find("{\"op\":\"void\",\"commit\":"), std::string::npos);
    velkind->stop(SIGKILL);
  }
  Velkind velkind(dir_.path(), args);
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id + "?status=operational").status, 200);
  ASSERT_TRUE(eventually([&] {
    return count("resolved") >= 1 && request(velkind.port(), "GET", "/metrics").body.find("velkin_outbox_backlog 0\n") !=
                                         std::string::npos;
  }));
  EXPECT_EQ(count("resolved"), 1) << ::testing::PrintToString(told());
  EXPECT_EQ(count("firing"), 1);
}

// Notices that cannot be kept fail their commit as a journal that cannot be written does: the
// beat is refused and not kept.
TEST_F(OutboxCommitTest, NoticesThatCannotBeKeptFailTheirCommit) {
  // A long name makes each notice large beside the journal's records of it: the outbox outgrows
  // the room left while the journal has plenty (its first segment's room, a mebibyte, fits).
  const std::string id = troubled("api-" + std::string(120 * 1024, 'x'), "operational");  // within an argument's limit
  log_receiver(R"(,"resolve_after":"0s")");  // each change of status is told
  std::optional<Velkind> velkind;
  {
    const FullDisk full((1 << 20) + 256 * 1024);
    velkind.emplace(dir_.path(), std::vector<std::string>{"--receivers", "receivers.json", "--evaluate-every", "1"});
  }
  int answered = 0;
  HttpAnswer last;
  for (int i = 0; i < 40; ++i) {
    last = request(velkind->port(), "POST", "/beat/" + id + (i % 2 == 0 ? "?status=major_outage" : "?status=operational"));
    if (last.status != 200) break;
    ++answered;
  }
  EXPECT_EQ(last.status, 500);
  EXPECT_NE(last.body.find("the outbox could not be written: File too large (os error 27)"), std::string::npos) << last.body;
  EXPECT_EQ(velkind->stop(SIGTERM), 0);
  // What was answered is kept, and nothing more: the sequences are the beats answered 200.
  EXPECT_EQ(velkinctl::e2e::load(state_path()).sources.begin()->second.last_sequence, 1u + answered);
}

}  // namespace
}  // namespace velkind::e2e
