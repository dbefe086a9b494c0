// No client can starve velkind: half-sent requests held open from one client address, or from
// many past the cap of all connections (under a low descriptor limit), while another client beats
// once a second. Every beat is answered in time, /healthz answers throughout, the clients are
// named in the log, and velkind recovers when they go.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "process.hpp"
#include "receiver_client.hpp"

namespace velkind::e2e {
namespace {

using namespace std::chrono_literals;
using velkinctl::e2e::ScratchDir;

class EdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = velkinctl::e2e::between(velkinctl::e2e::run(dir_.path(), {"component-add", "api"}).out, "component ",
                                  " registered");
  }
  // Connections from `from` that send the beginning of a request and nothing more.
  void hold_half_sent(int port, const std::string& from, int count) {
    for (int i = 0; i < count; ++i) {
      held_.push_back(std::make_unique<Connection>(port, 2000, from));
      ASSERT_TRUE(held_.back()->send("GET /healthz HTTP/1.1\r\n"));
    }
  }
  // A beat and /healthz from 127.0.0.1, each answered within a second.
  void answered_in_time(int port, std::uint64_t sequence) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(request(port, "POST", "/beat/" + id_ + "?sequence=" + std::to_string(sequence)).status, 200);
    EXPECT_EQ(request(port, "GET", "/healthz").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  static std::size_t lines_with(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  ScratchDir dir_;
  std::string id_;
  std::vector<std::unique_ptr<Connection>> held_;
};

TEST_F(EdgeTest, OneClientHoldingTwiceItsShareStarvesNoOther) {
  Velkind velkind(dir_.path(), {"--max-connections-per-client", "16"});
  hold_half_sent(velkind.port(), "127.0.0.2", 32);
  for (std::uint64_t second = 1; second <= 3; ++second) {
    answered_in_time(velkind.port(), second);
    if (second < 3) std::this_thread::sleep_for(1s);  // the beat's own pace, once a second
  }
  // Those past the client's share were refused (the first 16 still wait for their deadline), the
  // client named once in the interval.
  for (std::size_t i = 16; i < held_.size(); ++i) EXPECT_EQ(held_[i]->receive().status, 503) << i;
  EXPECT_EQ(lines_with(velkind.log(), "reason=\"too many connections from this client\" client=127.0.0.2"), 1u)
      << velkind.log();
}

TEST_F(EdgeTest, ManyClientsPastTheCapOfAllConnectionsStarveNoneAndGo) {
  // 256 descriptors, as a unit's LimitNOFILE may set: velkind keeps its connections within them.
  Velkind velkind(dir_.path(), {"--max-connections-per-client", "8"}, {"prlimit", "--nofile=256:256"});
  EXPECT_NE(velkind.log().find("fewer connections than --max-connections"), std::string::npos) << velkind.log();
  std::uint64_t sequence = 0;
  for (int address = 10; address < 60; ++address) {  // 300 half-sent requests from 50 addresses
    hold_half_sent(velkind.port(), "127.0.0." + std::to_string(address), 6);
    if (address % 10 == 0) answered_in_time(velkind.port(), ++sequence);
  }
  answered_in_time(velkind.port(), ++sequence);
  EXPECT_NE(velkind.log().find("closed the connection that waited longest for a request"), std::string::npos)
      << velkind.log();
  held_.clear();
  answered_in_time(velkind.port(), ++sequence);
  EXPECT_EQ(request(velkind.port(), "GET", "/readyz").status, 200);
}

// A request begun must be whole within --request-timeout, whatever the idle timeout allows.
TEST_F(EdgeTest, ARequestBegunHasItsOwnDeadline) {
  Velkind velkind(dir_.path(), {"--idle-timeout", "60", "--request-timeout", "1"});
  Connection slow(velkind.port(), 5000);
  ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\n"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.receive().status, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  Connection idle(velkind.port(), 5000);  // nothing sent yet: the idle timeout holds
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.receive().status, 200);
}

}  // namespace
}  // namespace velkind::e2e
