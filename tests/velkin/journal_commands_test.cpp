// velkin export, journal check and journal salvage on a state file with a journal, written as
// velkind writes one.
#include <gtest/gtest.h>

#include "process.hpp"
#include "velkin_contracts/state_json.hpp"
#include "velkin_engine/sources.hpp"
#include "velkin_state_store/journal_writer.hpp"
#include "velkin_state_store/journaled.hpp"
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
      std::string records;
      for (const auto& [id, component] : state.components) {
        ASSERT_TRUE(store::journaled_beat(state, sources, id, status, std::nullopt, Timestamp::now(), records));
      }
      ASSERT_TRUE(journal.append(records));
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

  // One byte of the first batch changed: every load fails, naming the segment and the offset.
  std::string bytes = velkinctl::e2e::read_file(segment());
  bytes[store::kSegmentHeaderSize + 20] ^= 0x01;
  velkinctl::e2e::write_file(segment(), bytes);
  const std::string where = "velkin.json.journal.1: damaged record at offset 44 (a batch that fails its checksum)";
  const RunResult listing = velkin({"ls"});
  EXPECT_EQ(listing.status, 1);
  EXPECT_NE(listing.err.find(where), std::string::npos) << listing.err;
  const RunResult ctl = velkinctl::e2e::run(dir_.path(), {"status"});
  EXPECT_EQ(ctl.status, 1);
  EXPECT_NE(ctl.err.find(where), std::string::npos) << ctl.err;
  check = velkin({"journal", "check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("damaged at offset 44 (a batch that fails its checksum)"), std::string::npos) << check.out;
  const RunResult json = velkin({"--json", "journal", "check"});
  EXPECT_NE(json.out.find("\"damage_offset\":44"), std::string::npos) << json.out;

  // Salvage says what it drops, keeps it aside, and the state loads again without it.
  const RunResult salvage = velkin({"journal", "salvage"});
  EXPECT_EQ(salvage.status, 0) << salvage.err;
  const std::string dropped = std::to_string(bytes.size() - 44);
  EXPECT_EQ(salvage.out, "velkin.json.journal.1: drops " + dropped +
                             " bytes from offset 44 (a batch that fails its checksum), kept in velkin.json.journal.1.damaged\n");
  EXPECT_EQ(velkinctl::e2e::read_file(dir_ / "velkin.json.journal.1.damaged"), bytes.substr(44));
  EXPECT_EQ(velkin({"journal", "check"}).status, 0);
  EXPECT_EQ(velkin({"ls"}).status, 0);
  EXPECT_EQ(velkin({"journal", "salvage"}).out, "nothing to salvage\n");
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
