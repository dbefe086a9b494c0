// The outbox on a real file: damaged lines said and passed over, and a file that stays small
// however many outcomes it records, keeping what is pending and the outages under way.
#include "outbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "process.hpp"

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
  }
  Delivery kept{"kept", "r", "{}", 1, "an-alert", {}, {}, {}, 0};
  // An outage told and one that is over.
  const auto rule = *velkin_contracts::RuleId::from_str("11111111-1111-4111-8111-111111111111");
  const auto over = *velkin_contracts::RuleId::from_str("22222222-2222-4222-8222-222222222222");
  const auto component = *velkin_contracts::ComponentId::from_str("33333333-3333-4333-8333-333333333333");
  const Thread thread{rule, component, velkin_contracts::Timestamp::from_unix_seconds(1765600000), "a1", "a2",
                      {"chat", "mail"}, 1765600300, 2, 1765600400, false};
  Thread ended = thread;
  ended.rule = over;
  ASSERT_TRUE(box->add({{kept}, {}, {}, {thread, ended}, {}}));
  ASSERT_TRUE(box->add({{}, {}, {}, {}, {over}}));
  std::uintmax_t largest = 0;
  for (int i = 0; i < 1000; ++i) {
    const Delivery d{"k" + std::to_string(i), "r", R"({"padding":")" + std::string(200, 'x') + R"("})", 1, {}, {}, {}, {}, 0};
    ASSERT_TRUE(box->add({{d}, {}, {}, {}, {}}));
    box->done(d, "delivered");
    largest = std::max(largest, fs::file_size(path));
  }
  EXPECT_LT(largest, 64u * 1024);  // a thousand outcomes would be over 250 KB
  // What is still pending survives it, as a restart reads it.
  box.reset();
  auto reopened = Outbox::open(path.string());
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->pending().size(), 1u);
  EXPECT_EQ(reopened->pending()[0].key, "kept");
  EXPECT_EQ(reopened->pending()[0].alert, "an-alert");
  EXPECT_EQ(reopened->threads(), (Threads{{rule, thread}}));
}

}  // namespace
}  // namespace velkind::e2e
