// The journal as velkind keeps it: beats appended rather than the file rewritten, checkpoints
// while beats go on, and nothing answered lost to SIGKILL, a full disk or velkinctl runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "full_disk.hpp"
#include "process.hpp"
#include "receiver_client.hpp"
#include "state_generator.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkind::e2e {
namespace {

namespace fs = std::filesystem;
using velkinctl::e2e::ScratchDir;

class VelkindJournalTest : public ::testing::Test {
 protected:
  fs::path state_path() const { return dir_ / "velkin.json"; }
  std::string add_component(const std::string& name) {
    return velkinctl::e2e::between(velkinctl::e2e::run(dir_.path(), {"component-add", name}).out, "component ", " registered");
  }
  std::vector<std::string> add_components(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(add_component("c" + std::to_string(i)));
    return ids;
  }
  // The last sequence of each component's source, as every program sees it.
  std::map<std::string, std::uint64_t> sequences() const {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [id, source] : velkinctl::e2e::load(state_path()).sources) {
      out[source.component_id.to_string()] = source.last_sequence;
    }
    return out;
  }
  // The journal's segments (not those set aside: a kill between a checkpoint's rename and the
  // removal of what it holds leaves one).
  std::vector<std::string> journal() const {
    std::vector<std::string> out;
    for (const auto& name : velkinctl::e2e::entries(dir_.path())) {
      if (name.starts_with("velkin.json.journal.") && !name.ends_with(".set-aside")) out.push_back(name);
    }
    return out;
  }
  static std::uint64_t metric(int port, const std::string& name) {
    const std::string body = request(port, "GET", "/metrics").body;
    const auto at = body.find("\n" + name + " ");
    return at == std::string::npos ? 0 : std::stoull(body.substr(at + name.size() + 2));
  }

  ScratchDir dir_;
};

TEST_F(VelkindJournalTest, BeatsGoToTheJournalAndAStopFoldsItIntoTheFile) {
  const std::string id = add_component("api");
  const std::string before = velkinctl::e2e::read_file(state_path());
  {
    Velkind velkind(dir_.path());
    for (const char* status : {"operational", "degraded", "major_outage"}) {
      EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id + "?status=" + status).status, 200);
    }
    // The file stays as it was; every reader sees the beats through the journal.
    EXPECT_EQ(velkinctl::e2e::read_file(state_path()), before);
    EXPECT_EQ(journal(), std::vector<std::string>{"velkin.json.journal.1"});
    EXPECT_EQ(sequences().at(id), 3u);
    // A run that only reads leaves the journal where it is.
    EXPECT_EQ(velkinctl::e2e::run(dir_.path(), {"summary"}).status, 0);
    EXPECT_EQ(journal(), std::vector<std::string>{"velkin.json.journal.1"});

    // A velkinctl run folds the journal into the file; velkind reads it again and goes on.
    const auto status = velkinctl::e2e::run(dir_.path(), {"--json", "status"});
    EXPECT_NE(status.out.find("\"raw\":\"MajorOutage\""), std::string::npos) << status.out;
    EXPECT_EQ(journal(), std::vector<std::string>{});
    EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 200);
    EXPECT_EQ(sequences().at(id), 4u);
    EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id + "?sequence=4").status, 409);
    EXPECT_EQ(velkind.stop(SIGTERM), 0);
  }
  // A stopped receiver leaves no journal: the file alone holds every beat.
  EXPECT_EQ(journal(), std::vector<std::string>{});
  EXPECT_NE(velkinctl::e2e::read_file(state_path()).find("\"last_sequence\": 4"), std::string::npos);
}

// A sender at the largest sequence is refused a beat without one (nothing follows it) until velkin
// resets the sequence; the edit, made while velkind journals, lets a sender restarting from 0 in.
TEST_F(VelkindJournalTest, NoSequenceFollowsTheLargestUntilVelkinResetsIt) {
  const std::string id = add_component("api");
  Velkind velkind(dir_.path());
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id + "?sequence=18446744073709551615").status, 200);
  const HttpAnswer refused = request(velkind.port(), "POST", "/beat/" + id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            "error: no sequence follows 18446744073709551615: send one, or reset the source's with velkin reset-sequence\n");
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id + "?sequence=0").status, 409);
  velkinctl::e2e::RunOptions velkin;
  velkin.program = VELKIN_PATH;
  const auto reset = velkinctl::e2e::run(dir_.path(), {"reset-sequence", "api", "--yes"}, velkin);
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(journal(), std::vector<std::string>{});  // the edit folded the journal into the file
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id + "?sequence=0").status, 200);
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 200);
  EXPECT_EQ(sequences().at(id), 1u);
}

// With a checkpoint after every commit, the file is replaced again and again while clients beat.
TEST_F(VelkindJournalTest, CheckpointsReplaceTheFileWhileBeatsGoOn) {
  const auto ids = add_components(4);
  Velkind velkind(dir_.path(), {"--checkpoint-bytes", "1"});
  std::vector<std::uint64_t> answered(ids.size(), 0);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < ids.size(); ++c) {
    clients.emplace_back([&, c] {
      Connection connection(velkind.port());
      for (int i = 0; i < 300; ++i) {
        if (!connection.send("POST /beat/" + ids[c] + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        if (connection.receive().status != 200) return;
        ++answered[c];
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto seen = sequences();
  for (std::size_t c = 0; c < ids.size(); ++c) EXPECT_EQ(seen.at(ids[c]), 300u) << c;
  EXPECT_GT(metric(velkind.port(), "velkin_checkpoints_total"), 0u) << velkind.log();
  EXPECT_EQ(velkind.stop(SIGTERM), 0);
  EXPECT_EQ(journal(), std::vector<std::string>{});
  for (const auto& id : ids) EXPECT_EQ(sequences().at(id), 300u);
}

// SIGKILL at random moments under load, checkpoints included: every beat answered 200 is in what
// velkinctl sees at once, with velkind dead, and after a restart. Some rounds let velkinctl fold
// the journal in before the restart, the others leave it to the restart.
TEST_F(VelkindJournalTest, SigkillAtRandomMomentsLosesNoAnsweredBeat) {
  constexpr int kClients = 6, kRounds = 6;
  const auto ids = add_components(kClients);
  std::mt19937 random(std::random_device{}());
  std::vector<std::uint64_t> answered(kClients, 0);
  std::atomic<std::uint64_t> total = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Velkind velkind(dir_.path(), {"--checkpoint-bytes", "2000", "--evaluate-every", "1"});
    std::atomic<bool> go_on = true;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Connection connection(velkind.port(), 5000);
        while (go_on) {
          const std::uint64_t next = answered[c] + 1;
          if (!connection.send("POST /beat/" + ids[c] + "?sequence=" + std::to_string(next) +
                               " HTTP/1.1\r\nHost: x\r\n\r\n")) {
            return;
          }
          if (connection.receive().status != 200) return;
          answered[c] = next;
          ++total;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(100, 1200)(random)));
    EXPECT_EQ(velkind.stop(SIGKILL), 128 + SIGKILL);
    go_on = false;
    for (auto& t : clients) t.join();
    auto seen = sequences();
    for (int c = 0; c < kClients; ++c) EXPECT_GE(seen.at(ids[c]), answered[c]) << c;
    if (round % 2 == 0) {
      EXPECT_EQ(velkinctl::e2e::run(dir_.path(), {"--json", "status"}).status, 0);
      EXPECT_EQ(journal(), std::vector<std::string>{});
    }
    // Beats in flight at the kill may have been kept though never answered: the clients go on
    // from what the state holds.
    seen = sequences();
    for (int c = 0; c < kClients; ++c) {
      EXPECT_GE(seen.at(ids[c]), answered[c]) << c;
      answered[c] = seen.at(ids[c]);
    }
  }
  {
    Velkind velkind(dir_.path());
    EXPECT_EQ(velkind.stop(SIGTERM), 0);
    EXPECT_EQ(journal(), std::vector<std::string>{}) << velkind.log();
  }
  const auto seen = sequences();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(seen.at(ids[c]), answered[c]) << c;
  EXPECT_GT(total, 0u);
  std::printf("%llu beats answered 200 in %d rounds of SIGKILL, none lost\n", static_cast<unsigned long long>(total.load()),
              kRounds);
}

// No room for the state file: checkpoints fail, beats go on into the journal, and a stop leaves
// the journal in place. A restart with room folds it into the file.
TEST_F(VelkindJournalTest, AFullDiskFailsCheckpointsAndBeatsGoOn) {
  // Larger than a segment's first room, which must fit under the limit.
  velkinctl::e2e::write_file(state_path(), velkin_contracts::write_state(velkin_generator::generate_state(
                                               velkin_generator::DocumentSize::about_megabytes(1.5))));
  const std::string id = velkinctl::e2e::load(state_path()).sources.begin()->second.component_id.to_string();
  const std::uint64_t first = sequences().at(id);
  {
    std::optional<Velkind> velkind;
    {
      const FullDisk full(fs::file_size(state_path()) - 1);
      velkind.emplace(dir_.path(), std::vector<std::string>{"--checkpoint-bytes", "1"});
    }
    Connection connection(velkind->port());
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(connection.send("POST /beat/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(connection.receive().status, 200);
    }
    EXPECT_EQ(sequences().at(id), first + 50);
    EXPECT_EQ(velkind->stop(SIGTERM), 0);
    EXPECT_NE(velkind->log().find("a checkpoint failed; the journal keeps every beat"), std::string::npos) << velkind->log();
    EXPECT_NE(velkind->log().find("the journal stays beside the state file"), std::string::npos);
  }
  EXPECT_FALSE(journal().empty());
  EXPECT_EQ(sequences().at(id), first + 50);
  {
    Velkind velkind(dir_.path());
    EXPECT_EQ(velkind.stop(SIGTERM), 0);
    EXPECT_EQ(journal(), std::vector<std::string>{}) << velkind.log();
  }
  EXPECT_EQ(sequences().at(id), first + 50);
}

// No room for the journal: the beat is refused (500) and not kept, readiness says so, and the
// next commit with room goes on from the state as it was.
TEST_F(VelkindJournalTest, AFullDiskRefusesBeatsAndLosesNone) {
  const std::string id = add_component("api");
  {
    std::optional<Velkind> velkind;
    {
      const FullDisk full(fs::file_size(state_path()));
      velkind.emplace(dir_.path());
    }
    EXPECT_EQ(request(velkind->port(), "POST", "/beat/" + id).status, 500);
    EXPECT_EQ(request(velkind->port(), "GET", "/readyz").status, 503);
    EXPECT_EQ(sequences().at(id), 0u);
  }
  Velkind velkind(dir_.path());
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 200);
  EXPECT_EQ(sequences().at(id), 1u);
}

}  // namespace
}  // namespace velkind::e2e
