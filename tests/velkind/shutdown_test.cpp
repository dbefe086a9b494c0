#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "process.hpp"
#include "receiver_client.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkind::e2e {
namespace {

namespace fs = std::filesystem;
using velkinctl::e2e::ScratchDir;

std::string add_component(const fs::path& dir, const std::string& name) {
  return velkinctl::e2e::between(velkinctl::e2e::run(dir, {"component-add", name}).out, "component ", " registered");
}

std::map<std::string, std::uint64_t> last_sequences(const fs::path& state) {
  std::map<std::string, std::uint64_t> sequences;
  for (const auto& [id, source] : velkinctl::e2e::load(state).sources) {
    sequences[source.component_id.to_string()] = source.last_sequence;
  }
  return sequences;
}

// SIGTERM while beats wait for a commit (the test holds the state's lock): they are committed
// and answered, then the program ends with status 0.
TEST(ShutdownTest, SigtermCommitsWhatIsQueued) {
  ScratchDir dir;
  constexpr int kBeats = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kBeats; ++i) ids.push_back(add_component(dir.path(), "c" + std::to_string(i)));
  Velkind velkind(dir.path());
  const int lock = ::open((dir / "velkin.json.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::vector<std::unique_ptr<Connection>> waiting;
  for (const auto& id : ids) {
    waiting.push_back(std::make_unique<Connection>(velkind.port()));
    ASSERT_TRUE(waiting.back()->send("POST /beat/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Until velkind has read them all: the beats of the commit begun and those queued behind it.
  ASSERT_TRUE(eventually([&] {
    return metric(velkind.port(), "velkin_commit_batch_size_sum") + metric(velkind.port(), "velkin_queue_depth") == kBeats;
  }));
  ::kill(velkind.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return velkind.log().find("stopping: committing what is queued") != std::string::npos; }));
  ::close(lock);  // the commit may go on now
  for (auto& connection : waiting) EXPECT_EQ(connection->receive().status, 200);
  EXPECT_EQ(velkind.wait(), 0);
  const auto sequences = last_sequences(dir / "velkin.json");
  for (const auto& id : ids) EXPECT_EQ(sequences.at(id), 1u) << id;
  EXPECT_NE(velkind.log().find("stopped"), std::string::npos);
}

// SIGKILL while clients beat as fast as they can: every beat answered 200 is in the file, and
// the file is whole.
TEST(ShutdownTest, SigkillUnderLoadLosesNoAnsweredBeat) {
  ScratchDir dir;
  constexpr int kClients = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kClients; ++i) ids.push_back(add_component(dir.path(), "c" + std::to_string(i)));
  Velkind velkind(dir.path());
  std::atomic<bool> go_on = true;
  std::vector<std::uint64_t> answered(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Connection connection(velkind.port(), 5000);
      for (int i = 0; i < 100000 && go_on; ++i) {
        if (!connection.send("POST /beat/" + ids[c] + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        if (connection.receive().status != 200) return;
        std::atomic_ref(answered[c]).fetch_add(1);
      }
    });
  }
  // Killed once the load is well under way.
  const auto total_answered = [&] {
    std::uint64_t total = 0;
    for (int c = 0; c < kClients; ++c) total += std::atomic_ref(answered[c]).load();
    return total;
  };
  ASSERT_TRUE(eventually([&] { return total_answered() >= 2000; }));
  EXPECT_EQ(velkind.stop(SIGKILL), 128 + SIGKILL);
  go_on = false;
  for (auto& t : clients) t.join();
  const auto sequences = last_sequences(dir / "velkin.json");  // throws if the file is torn
  std::uint64_t total = 0;
  for (int c = 0; c < kClients; ++c) {
    EXPECT_GE(sequences.at(ids[c]), answered[c]);
    total += answered[c];
  }
  EXPECT_GT(total, 0u);
  std::printf("%llu beats answered 200 before SIGKILL, all in the file\n", static_cast<unsigned long long>(total));
}

}  // namespace
}  // namespace velkind::e2e
