// Two receivers sharing one PostgreSQL store: beats to either are decided on the store's fleet
// as it is, a receiver killed under load loses nothing the other or it answered, the rules are
// evaluated by one receiver at a time, the other taking over when it dies and going on with the
// outages and silence told, and a notification that a receiver claimed and did not finish is
// sent by the other once its claim runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "delivery_fixture.hpp"
#include "store_fixture.hpp"

namespace velkind::e2e {
namespace {

using namespace std::chrono_literals;

class SharedStoreTest : public StoreTest {
 protected:
  // A receiver of the store, with a state name of its own for its outbox, mutes and log.
  std::unique_ptr<Velkind> receiver(const std::string& name, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--state", name, "--store", url_, "--evaluate-every", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Velkind>(dir_.path(), args);
  }
};

TEST_F(SharedStoreTest, BeatsInTurnsToTwoReceiversAreDecidedOnTheStoresFleet) {
  const std::string id = add("orders-db");
  fill_store();
  const auto a = receiver("a.json"), b = receiver("b.json");
  // Without a sequence each takes the last one + 1 of the store's, whichever receiver took it.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(request((i % 2 == 0 ? a : b)->port(), "POST", "/beat/" + id).status, 200) << i;
  EXPECT_EQ(request(a->port(), "POST", "/beat/" + id + "?sequence=40").status, 409);
  EXPECT_EQ(request(b->port(), "POST", "/beat/" + id + "?sequence=41&status=degraded").status, 200);
  // Each shows the other's beats within a second or so.
  EXPECT_TRUE(eventually([&] { return request(a->port(), "GET", "/status").body.find("\"raw\":\"Degraded\"") != std::string::npos; }, 5s));
  EXPECT_EQ(a->stop(SIGTERM), 0);
  EXPECT_EQ(b->stop(SIGTERM), 0);
  EXPECT_EQ(sequence_of(exported(), id), 41u);
}

TEST_F(SharedStoreTest, AReceiverKilledUnderLoadLosesNoBeatEitherAnswered) {
  constexpr std::size_t kClients = 4;
  std::vector<std::string> ids;
  for (std::size_t c = 0; c < kClients; ++c) ids.push_back(add("worker-" + std::to_string(c)));
  fill_store();
  const auto a = receiver("a.json"), b = receiver("b.json");
  const std::array<int, 2> ports{a->port(), b->port()};
  std::atomic<bool> go_on = true;
  std::array<std::atomic<std::uint64_t>, kClients> answered{};  // the highest sequence answered 200
  std::array<std::atomic<int>, kClients> after_kill{};           // 200s since the kill
  std::atomic<bool> killed = false;
  std::atomic<int> other = 0;
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (std::uint64_t sequence = 1; go_on; ++sequence) {
        int status = 0;  // the killed receiver's connection is refused
        try {
          status = request(ports[sequence % 2], "POST", "/beat/" + ids[c] + "?sequence=" + std::to_string(sequence)).status;
        } catch (const std::runtime_error&) {
        }
        if (status == 200) {
          answered[c] = sequence;
          if (killed) ++after_kill[c];
        } else if (status != 0) {
          ++other;
        }
      }
    });
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& n : answered) {
      if (n < 50) return false;
    }
    return true;
  }));
  a->stop(SIGKILL);
  killed = true;
  EXPECT_TRUE(eventually([&] {
    for (const auto& n : after_kill) {
      if (n < 50) return false;
    }
    return true;
  }));
  go_on = false;
  for (auto& t : clients) t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(b->stop(SIGTERM), 0);
  const auto fleet = exported();
  for (std::size_t c = 0; c < kClients; ++c) EXPECT_GE(sequence_of(fleet, ids[c]), answered[c]) << c;
}

TEST_F(SharedStoreTest, TheEvaluatorKilledTheOtherTakesOverAndNothingFiresTwice) {
  const std::string db = add("orders-db");
  const std::string worker = add("worker");
  ctl({"alert-add", db});
  velkinctl::e2e::RunOptions velkin_program;
  velkin_program.program = VELKIN_PATH;
  ASSERT_EQ(velkinctl::e2e::run(dir_.path(), {"source", "worker", "--interval", "1s", "--grace", "0s"}, velkin_program).status, 0);
  fill_store();
  const auto a = receiver("a.json");
  ASSERT_TRUE(eventually([&] { return a->log().find("this receiver evaluates the fleet's rules") != std::string::npos; }));
  const auto b = receiver("b.json");
  ASSERT_TRUE(eventually([&] { return b->log().find("another receiver evaluates the fleet's rules") != std::string::npos; }));
  // The outage comes through the receiver that does not evaluate: the evaluator fires it.
  EXPECT_EQ(request(b->port(), "POST", "/beat/" + db + "?status=major_outage").status, 200);
  EXPECT_TRUE(eventually([&] { return exported().alerts.size() == 1; }, 5s));
  a->stop(SIGKILL);
  ASSERT_TRUE(eventually([&] { return b->log().find("this receiver evaluates the fleet's rules") != std::string::npos; }))
      << b->log();
  // B's freshness pass now makes the silent worker unknown; the outage goes on, inside its
  // rule's cooldown: no second alert.
  EXPECT_EQ(request(b->port(), "POST", "/beat/" + worker).status, 200);
  EXPECT_EQ(request(b->port(), "POST", "/beat/" + db + "?status=major_outage").status, 200);
  const auto worker_id = *velkin_contracts::ComponentId::from_str(worker);
  EXPECT_TRUE(eventually([&] {
    return exported().components.at(worker_id).status == velkin_contracts::ComponentStatus::Unknown;
  }, 10s));
  EXPECT_EQ(b->stop(SIGTERM), 0);
  EXPECT_EQ(exported().alerts.size(), 1u);
}

TEST_F(SharedStoreTest, ANotificationAKilledReceiverClaimedIsSentByTheOther) {
  const std::string db = add("orders-db");
  ctl({"beat", db, "--sequence", "1"});  // not silent
  ctl({"alert-add", db});
  fill_store();
  // The sink takes 3 s to answer: the first receiver is killed while its delivery is under way.
  Sink sink(dir_ / "sink.log", {"--sleep", "3"});
  velkinctl::e2e::write_file(dir_ / "receivers.json", R"({"receivers":{"sink":{"webhook":"http://127.0.0.1:)" +
                                                          std::to_string(sink.port()) + R"(/hook"}},"default":["sink"]})");
  const std::vector<std::string> delivering{"--receivers", "receivers.json", "--delivery-lease", "2"};
  const auto a = receiver("a.json", delivering);
  ASSERT_TRUE(eventually([&] { return a->log().find("this receiver evaluates the fleet's rules") != std::string::npos; }));
  EXPECT_EQ(request(a->port(), "POST", "/beat/" + db + "?status=major_outage").status, 200);
  ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 1; }, 5s)) << a->log();
  const auto b = receiver("b.json", delivering);
  a->stop(SIGKILL);
  const auto backlog = [&](const std::string& n) {
    return request(b->port(), "GET", "/metrics").body.find("\nvelkin_outbox_backlog " + n + "\n") != std::string::npos;
  };
  EXPECT_TRUE(eventually([&] { return backlog("1"); }, 5s));  // the store's queue
  // B takes the claim once A's lease is over, and sends the same notification under the same key.
  ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 2; }, 10s));
  const auto both = received(dir_ / "sink.log");
  EXPECT_EQ(both[1].key, both[0].key);
  EXPECT_EQ(both[1].body, both[0].body);
  // Its outcome is kept: delivered, claimed by no one, sent no more.
  EXPECT_TRUE(eventually([&] {
    return server_->sql("fleet", "SELECT 1 / (count(*) = 1)::int FROM deliveries WHERE outcome = 'delivered' AND claimed_by IS NULL");
  }, 10s));
  EXPECT_TRUE(eventually([&] { return backlog("0"); }, 5s));
  EXPECT_EQ(b->stop(SIGTERM), 0);
  EXPECT_EQ(received(dir_ / "sink.log").size(), 2u);
}

TEST_F(SharedStoreTest, TheReceiverTakingTheEvaluationOverGoesOnWithTheOutagesAndSilenceTold) {
  const std::string db = add("orders-db");
  ctl({"beat", db, "--sequence", "1"});
  ctl({"alert-add", db});
  const std::string worker = add("worker");
  ctl({"beat", worker, "--sequence", "1"});  // heard once: a new component is never told silent
  ASSERT_EQ(velkin({"source", "worker", "--interval", "1s", "--grace", "0s"}).status, 0);
  fill_store();
  Sink sink(dir_ / "sink.log");
  velkinctl::e2e::write_file(dir_ / "receivers.json", R"({"receivers":{"sink":{"webhook":"http://127.0.0.1:)" +
                                                          std::to_string(sink.port()) +
                                                          R"(/hook"}},"default":["sink"],"silence_for":"all","resolve_after":"1s"})");
  const std::vector<std::string> delivering{"--receivers", "receivers.json"};
  const auto a = receiver("a.json", delivering);
  ASSERT_TRUE(eventually([&] { return a->log().find("this receiver evaluates the fleet's rules") != std::string::npos; }));
  const auto b = receiver("b.json", delivering);
  // A tells the worker silent and the database's outage.
  EXPECT_EQ(request(a->port(), "POST", "/beat/" + db + "?status=major_outage").status, 200);
  const auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& r : received(dir_ / "sink.log")) out.push_back(velkinctl::e2e::between(r.body, "\"kind\":\"", "\"") + " " + r.key);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return kinds().size() == 2; }, 5s));
  a->stop(SIGKILL);
  ASSERT_TRUE(eventually([&] { return b->log().find("this receiver evaluates the fleet's rules") != std::string::npos; }))
      << b->log();
  // B goes on where A left off: the worker back (silent again a second later), the outage
  // resolved, in the same thread.
  EXPECT_EQ(request(b->port(), "POST", "/beat/" + worker).status, 200);
  EXPECT_EQ(request(b->port(), "POST", "/beat/" + db + "?status=operational").status, 200);
  const auto told = [&](const std::string& kind) {
    std::vector<std::string> keys;
    for (const auto& k : kinds()) {
      if (k.starts_with(kind + " ")) keys.push_back(k.substr(kind.size() + 1));
    }
    return keys;
  };
  ASSERT_TRUE(eventually([&] { return !told("back").empty() && !told("resolved").empty(); }, 10s)) << b->log();
  ASSERT_TRUE(after_evaluations(b->port()));  // the outage is told nothing more
  EXPECT_EQ(b->stop(SIGTERM), 0);
  const auto firing = told("firing");
  ASSERT_EQ(firing.size(), 1u);
  ASSERT_TRUE(firing[0].ends_with("/firing/1")) << firing[0];
  EXPECT_EQ(told("resolved"), std::vector<std::string>{firing[0].substr(0, firing[0].size() - 9) + "/resolved/2"});
  EXPECT_EQ(told("back").size(), 1u);
}

// A mute in the store holds for every receiver: the evaluating one killed while it holds, the
// other tells nothing of the muted outage, and tells it at once when the mute is lifted.
TEST_F(SharedStoreTest, AMuteInTheStoreHoldsThroughAFailoverAndTheOutageIsToldWhenLifted) {
  const std::string db = add("orders-db");
  ctl({"beat", db, "--sequence", "1"});
  ctl({"alert-add", db});
  fill_store();
  Sink sink(dir_ / "sink.log");
  velkinctl::e2e::write_file(dir_ / "receivers.json", R"({"receivers":{"sink":{"webhook":"http://127.0.0.1:)" +
                                                          std::to_string(sink.port()) +
                                                          R"(/hook"}},"default":["sink"],"repeat_every":"1h"})");
  const std::vector<std::string> delivering{"--receivers", "receivers.json"};
  const auto a = receiver("a.json", delivering);
  ASSERT_TRUE(eventually([&] { return a->log().find("this receiver evaluates the fleet's rules") != std::string::npos; }));
  const auto b = receiver("b.json", delivering);
  const auto muted = velkin({"mute", "orders-db", "--for", "1h", "--comment", "on it", "--store", url_});
  ASSERT_EQ(muted.status, 0) << muted.err;
  ASSERT_TRUE(after_evaluations(a->port(), 2));  // the evaluator has read the mute with the fleet
  EXPECT_EQ(request(a->port(), "POST", "/beat/" + db + "?status=major_outage").status, 200);
  ASSERT_TRUE(after_evaluations(a->port(), 2));
  a->stop(SIGKILL);
  ASSERT_TRUE(eventually([&] { return b->log().find("this receiver evaluates the fleet's rules") != std::string::npos; }))
      << b->log();
  ASSERT_TRUE(after_evaluations(b->port(), 3));
  EXPECT_TRUE(received(dir_ / "sink.log").empty());
  const auto lifted = velkin({"unmute", "orders-db", "--store", url_});
  ASSERT_EQ(lifted.status, 0) << lifted.err;
  ASSERT_TRUE(eventually([&] { return !received(dir_ / "sink.log").empty(); })) << b->log();
  ASSERT_TRUE(after_evaluations(b->port(), 1));
  const auto told = received(dir_ / "sink.log");
  ASSERT_EQ(told.size(), 1u);  // at once, and once
  EXPECT_NE(told[0].body.find("\"kind\":\"firing\""), std::string::npos) << told[0].body;
  EXPECT_EQ(b->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace velkind::e2e
