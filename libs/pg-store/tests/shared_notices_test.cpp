// The notifications kept in a store, against a real PostgreSQL that the test starts: a claim is
// held for its lease while renewed and taken by another holder once it runs out, an outcome
// ends the delivery, a holder that lets go leaves its claims to the others at once, and what the
// evaluator keeps follows the commits' changes in their order.
#include "velkin_pg_store/shared_notices.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "postgres_server.hpp"
#include "velkin_pg_store/pg_store.hpp"

namespace velkin_pg_store {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> keys(const std::expected<std::vector<QueuedDelivery>, std::string>& claimed) {
  EXPECT_TRUE(claimed) << claimed.error();
  std::vector<std::string> out;
  if (claimed) {
    for (const auto& d : *claimed) out.push_back(d.key + "/" + d.receiver);
  }
  return out;
}

TEST(SharedNoticesTest, AClaimLastsItsLeaseAndIsTakenOverAfterIt) {
  auto server = velkin_test_support::PostgresServer::start();
  if (!server) GTEST_SKIP() << server.error();
  const std::string url = (*server)->url("queue");
  ASSERT_TRUE(migrate(url));
  SharedNotices a(url, "a", 1s), b(url, "b", 1s);
  const std::int64_t now = std::time(nullptr);
  ASSERT_TRUE(a.add(std::vector<NoticeChanges>{
      {{{"k1", "chat", "first", 0}, {"k1", "pager", "other", 0}, {"later", "chat", "not yet", now + 3600}}, {}, {}, {}, {}, {}}}));
  // Added again (after a crash, say): the queued one stays as it is.
  ASSERT_TRUE(b.add(std::vector<NoticeChanges>{{{{"k1", "chat", "second", 0}}, {}, {}, {}, {}, {}}}));

  const std::vector<std::string> both{"chat", "pager"};
  // Each claims only what it can deliver.
  EXPECT_EQ(keys(b.claim(10, std::vector<std::string>{"pager", "mail"})), std::vector<std::string>{"k1/pager"});
  const auto claimed = a.claim(10, both);
  EXPECT_EQ(keys(claimed), std::vector<std::string>{"k1/chat"});
  EXPECT_EQ(claimed->front().entry, "first");
  EXPECT_TRUE(keys(b.claim(10, both)).empty());
  // Renewed, a claim outlasts its first lease; finished, it is no one's to take.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(a.renew());
  ASSERT_TRUE(b.finish(std::vector<DeliveryOutcome>{{"k1", "pager", "delivered"}}));
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(keys(b.claim(10, both)).empty());
  // Not renewed: another holder takes it once the lease is over.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(keys(b.claim(10, both)), std::vector<std::string>{"k1/chat"});
  ASSERT_TRUE(b.release());
  EXPECT_EQ(keys(a.claim(10, both)), std::vector<std::string>{"k1/chat"});
}

TEST(SharedNoticesTest, WhatTheEvaluatorKeepsFollowsTheCommitsInOrder) {
  auto server = velkin_test_support::PostgresServer::start();
  if (!server) GTEST_SKIP() << server.error();
  const std::string url = (*server)->url("kept");
  ASSERT_TRUE(migrate(url));
  SharedNotices notices(url, "a", 30s);
  const std::string r1 = "11111111-1111-4111-8111-111111111111", r2 = "22222222-2222-4222-8222-222222222222";
  const std::string c1 = "33333333-3333-4333-8333-333333333333", c2 = "44444444-4444-4444-8444-444444444444";
  ASSERT_TRUE(notices.add(std::vector<NoticeChanges>{{{}, {{r1, "r1 opened"}, {r2, "r2 opened"}}, {}, {c1, c2}, {}, {c1}}}));
  // One call with several commits: r1 over then opened again, r2 advanced then over, c1 back.
  ASSERT_TRUE(notices.add(std::vector<NoticeChanges>{{{}, {{r2, "r2 advanced"}}, {r1}, {}, {c1}, {c1, c2}},
                                                     {{}, {{r1, "r1 again"}}, {r2}, {}, {}, {}}}));
  const auto kept = notices.kept();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->threads, std::vector<std::string>{"r1 again"});
  EXPECT_EQ(kept->heard, (std::vector<std::string>{c1, c2}));  // once each, in the order of their ids
  EXPECT_EQ(kept->silent, std::vector<std::string>{c2});
}

}  // namespace
}  // namespace velkin_pg_store
