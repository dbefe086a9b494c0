// velkin export, journal check and journal salvage on a state file with a journal, written as
// velkind writes one.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "process.hpp"
#include "velkin_contracts/state_json.hpp"
#include "velkin_engine/sources.hpp"
#include "velkin_state_store/journal_writer.hpp"
#include "velkin_engine/changes.hpp"
#include "velkin_state_store/journal_records.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkin::e2e {
namespace {

namespace fs = std::filesystem;
namespace store = velkin_state_store;
using namespace velkin_contracts;
using velkinctl::e2e::RunResult;

class JournalCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VigilState state;
    for (const char* name : {"api", "db"}) {
      VigilComponent c;
      c.component_id = ComponentId::new_id();
      c.product_id = *Slug::from("core");
      c.name = name;
      c.created_at = c.updated_at = Timestamp::now();
      state.components[c.component_id] = c;
      const SourceId source = SourceId::new_id();
      state.sources[source] = HeartbeatSource{source, c.component_id, 60, 30, std::nullopt, 0};
    }
    velkinctl::e2e::write_file(state_path(), write_state(state));
    // Two commits of two beats each, as velkind appends them.
    store::JournalWriter journal(state_path().string());
    auto loaded = store::load_state_and_journal(state_path(), store::Reading::Copied, store::JournalUse::Appending);
    ASSERT_TRUE(loaded);
    journal.resume(loaded->journal);
    const velkin_engine::SourceIndex sources(state);
    for (const char* status : {"degraded", "major_outage"}) {
      velkin_engine::Changes changes;
      for (const auto& [id, component] : state.components) {
        ASSERT_TRUE(velkin_engine::beat(state, sources, id, status, std::nullopt, Timestamp::now(), changes));
      }
      ASSERT_TRUE(journal.append(store::encode_batch(changes)));
    }
    with_journal_ = write_state(state);
  }
  fs::path state_path() const { return dir_ / "velkin.json"; }
  fs::path segment() const { return dir_ / "velkin.json.journal.1"; }
  RunResult velkin(std::vector<std::string> args) {
    velkinctl::e2e::RunOptions options;
    options.program = VELKIN_PATH;
    return velkinctl::e2e::run(dir_.path(), args, options);
  }

  std::string with_journal_;  // the document the file and its journal make
  velkinctl::e2e::ScratchDir dir_;
};

TEST_F(JournalCommandsTest, ExportWritesTheFileWithItsJournal) {
  const std::string file = velkinctl::e2e::read_file(state_path());
  ASSERT_NE(file, with_journal_);
  const RunResult out = velkin({"export"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, with_journal_);
  EXPECT_EQ(velkin({"export", "-o", "backup.json"}).status, 0);
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "backup.json"), with_journal_);
  EXPECT_EQ(velkinctl::e2e::read_file(state_path()), file);  // the state itself stays as it was
  EXPECT_TRUE(fs::exists(segment()));
}

TEST_F(JournalCommandsTest, DamageIsShownRefusedAndSalvaged) {
  RunResult check = velkin({"journal", "check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("velkin.json.journal.1: applied \xC2\xB7 2 batches, 4 records"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("1 segment, 4 records applied; no damage"), std::string::npos);

  // The checksum of the first batch changed: every load fails, naming the segment and the offset.
  std::string bytes = velkinctl::e2e::read_file(segment());
  const std::size_t second_batch = store::kSegmentHeaderSize + store::kBatchFrame + store::get_u32(bytes, store::kSegmentHeaderSize);
  bytes[store::kSegmentHeaderSize + 4] ^= 0x01;
  velkinctl::e2e::write_file(segment(), bytes);
  const std::string where = "velkin.json.journal.1: damaged record at offset 44 (a batch that fails its checksum)";
  const RunResult listing = velkin({"ls"});
  EXPECT_EQ(listing.status, 1);
  EXPECT_NE(listing.err.find(where), std::string::npos) << listing.err;
  const RunResult ctl = velkinctl::e2e::run(dir_.path(), {"status"});
  EXPECT_EQ(ctl.status, 1);
  EXPECT_NE(ctl.err.find(where), std::string::npos) << ctl.err;
  // check says so, and which beats salvage drops: those of the damaged batch only, as the batch
  // after it passes its check from where the damaged one claims to end.
  check = velkin({"journal", "check"});
  EXPECT_EQ(check.status, 1);
  const std::string drops = "bytes 44-" + std::to_string(second_batch);
  EXPECT_NE(check.out.find("damaged record at offset 44 (a batch that fails its checksum): velkin journal salvage drops " +
                           drops + " (2 beats: "),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("every load fails: " + where), std::string::npos) << check.out;
  const RunResult json = velkin({"--json", "journal", "check"});
  EXPECT_NE(json.out.find("\"faults\":[{\"beats\":[{\"component\":"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"drop_end\":" + std::to_string(second_batch) + ",\"offset\":44"), std::string::npos) << json.out;

  // Salvage says what it dropped, keeps it aside, and the state loads again with the batch after it.
  const RunResult salvage = velkin({"journal", "salvage"});
  EXPECT_EQ(salvage.status, 0) << salvage.err;
  EXPECT_EQ(salvage.out.rfind("velkin.json.journal.1: dropped " + drops + " (a batch that fails its checksum, 2 beats: ", 0), 0u)
      << salvage.out;
  EXPECT_NE(salvage.out.find("), kept in velkin.json.journal.1.damaged\n"), std::string::npos) << salvage.out;
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "velkin.json.journal.1.damaged"), bytes.substr(44, second_batch - 44));
  EXPECT_EQ(velkin({"journal", "check"}).status, 0);
  for (const auto& [id, component] : velkinctl::e2e::load(state_path()).components) {
    EXPECT_EQ(component.status, ComponentStatus::MajorOutage);  // the second commit's beats
  }
  EXPECT_EQ(velkin({"journal", "salvage"}).out, "nothing to salvage\n");

  // The same damage again: what was kept aside before stays, and the new drop is kept beside it.
  velkinctl::e2e::write_file(segment(), bytes);
  EXPECT_NE(velkin({"journal", "salvage"}).out.find("kept in velkin.json.journal.1.damaged.2\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "velkin.json.journal.1.damaged"));
}

// A batch that passes its check but does not fit the file (a component the file does not hold):
// every load fails, and so does check; salvage drops that batch alone.
TEST_F(JournalCommandsTest, ABatchThatDoesNotFitTheFileIsShownAndSalvaged) {
  store::JournalWriter journal(state_path().string());
  auto loaded = store::load_state_and_journal(state_path(), store::Reading::Copied, store::JournalUse::Appending);
  ASSERT_TRUE(loaded);
  journal.resume(loaded->journal);
  const velkin_engine::BeatChange stranger{ComponentId::new_id(), SourceId::new_id(), 1, ComponentStatus::Degraded,
                                            Timestamp::now()};
  ASSERT_TRUE(journal.append(store::encode_batch({stranger})));
  const std::string where = "unknown heartbeat source " + stranger.source.to_string() + " at offset ";
  EXPECT_NE(velkin({"ls"}).err.find(where), std::string::npos);
  const RunResult check = velkin({"journal", "check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find(where), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("(1 beat: a removed component (" + stranger.component.to_string().substr(0, 8) + ") #1)"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(velkin({"journal", "salvage"}).status, 0);
  EXPECT_EQ(velkinctl::e2e::load(state_path()).sources.size(), 2u);
  EXPECT_EQ(velkin({"journal", "check"}).status, 0);
}

// Salvage killed at any moment loses no batch that passes its check: the segment is the old one
// or the salvaged one, and a salvage run to its end afterwards leaves every intact beat.
TEST_F(JournalCommandsTest, SalvageKilledAtAnyMomentLosesNoIntactBatch) {
  // Forty more commits, one beat each, and a damaged one among them.
  {
    store::JournalWriter journal(state_path().string());
    auto loaded = store::load_state_and_journal(state_path(), store::Reading::Copied, store::JournalUse::Appending);
    ASSERT_TRUE(loaded);
    journal.resume(loaded->journal);
    const velkin_engine::SourceIndex sources(loaded->state);
    for (int i = 0; i < 40; ++i) {
      for (const auto& [id, component] : loaded->state.components) {
        velkin_engine::Changes changes;
        ASSERT_TRUE(velkin_engine::beat(loaded->state, sources, id, "operational", std::nullopt, Timestamp::now(), changes));
        ASSERT_TRUE(journal.append(store::encode_batch(changes)));
      }
    }
  }
  std::string damaged = velkinctl::e2e::read_file(segment());
  const std::size_t first_batch = store::get_u32(damaged, store::kSegmentHeaderSize);
  damaged[store::kSegmentHeaderSize + store::kBatchFrame + first_batch + 5] ^= 0x01;  // the second batch's checksum
  const auto restore = [&] {
    for (const auto& name : velkinctl::e2e::entries(dir_.path())) {
      if (name.find(".damaged") != std::string::npos) fs::remove(dir_ / name);
    }
    velkinctl::e2e::write_file(segment(), damaged);
  };
  // Kills land anywhere in a run: the longest delay follows how long runs take here, shrinking
  // after a run that ended before its kill and growing after one the kill ended.
  restore();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(velkin({"journal", "salvage"}).status, 0);
  const double run_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  double max_delay_us = run_us * 1.5;
  std::mt19937 random(4242);
  int killed = 0, finished = 0;
  for (int round = 0; round < 60; ++round) {
    restore();
    velkinctl::e2e::RunOptions options;
    options.program = VELKIN_PATH;
    const pid_t pid = velkinctl::e2e::start(dir_.path(), {"journal", "salvage"}, options);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (static_cast<long>(max_delay_us) + 1)));
    ::kill(pid, SIGKILL);
    const int status = velkinctl::e2e::wait_for(pid);
    killed += status == 128 + SIGKILL;
    finished += status == 0;
    max_delay_us = std::clamp(max_delay_us * (status == 0 ? 0.9 : 1.1), run_us / 10, run_us * 4);
    const std::string now = velkinctl::e2e::read_file(segment());
    EXPECT_TRUE(now == damaged || velkin({"journal", "check"}).status == 0) << "round " << round;
    ASSERT_EQ(velkin({"journal", "salvage"}).status, 0);
    const VigilState after = velkinctl::e2e::load(state_path());
    for (const auto& [id, source] : after.sources) EXPECT_EQ(source.last_sequence, 42u) << "round " << round;
  }
  EXPECT_GE(killed, 10);
  EXPECT_GE(finished, 5);
  std::printf("salvage killed %d times, finished %d times, of 60\n", killed, finished);
}

TEST_F(JournalCommandsTest, ASegmentOfAnotherVersionOfTheFileIsShownAndNotApplied) {
  velkinctl::e2e::write_file(state_path(), velkinctl::e2e::read_file(state_path()) + "\n");  // edited by hand
  const RunResult check = velkin({"journal", "check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find("velkin.json.journal.1: of another version of the state file"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("1 segment, 0 records applied"), std::string::npos);
  // A run that writes sets it aside, keeping it.
  EXPECT_EQ(velkinctl::e2e::run(dir_.path(), {"status"}).status, 0);
  EXPECT_FALSE(fs::exists(segment()));
  EXPECT_TRUE(fs::exists(dir_ / "velkin.json.journal.1.set-aside"));
}

}  // namespace
}  // namespace velkin::e2e
