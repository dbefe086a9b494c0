/*
 * Tests the journal kept beside a state file. The covered ground is the CRC-32C, the encoding of
 * change records and batches, and replay onto the file that a segment chain names. It also covers
 * torn and damaged segments, an append that fails part way, and the one reading shared by load,
 * check and salvage. Each JournalTest gets a fresh temporary directory holding state.json and
 * removes it afterwards. Helpers build raw segment files from a header and framed one-beat
 * batches, so cases can cut, flip or drop exact bytes. Most tests are tables of cases run under
 * SCOPED_TRACE, each case rebuilding the files it needs.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "engine_fixture.hpp"
#include "velkin_contracts/state_json.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_state_store/crc32c.hpp"
#include "velkin_state_store/journal_writer.hpp"
#include "velkin_engine/changes.hpp"
#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkin_state_store {
namespace {

namespace fs = std::filesystem;
using namespace velkin_engine::testing;
using velkin_engine::AlertChange;
using velkin_engine::BeatChange;
using velkin_engine::Change;
using velkin_engine::FreshnessChange;

// Reads the whole file as raw bytes, with no newline translation, so segments compare byte for
// byte.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces the file's contents with exactly these bytes and creates the file if it is missing. The
// trunc flag matters when a case writes a shorter segment over a longer one.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class JournalTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the template must be a writable array rather than a
  // string literal.
  JournalTest() {
    char name[] = "/tmp/velkin-journal-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  // Removes the directory along with every segment, set-aside copy and damaged copy the test left
  // in it.
  ~JournalTest() override { fs::remove_all(dir_); }
  [[nodiscard]] std::string state_path() const { return (dir_ / "state.json").string(); }
  [[nodiscard]] std::string segment(std::uint64_t n) const { return segment_path(state_path(), n); }
  // The names come back sorted, so a test can compare the directory with an exact list, or remove
  // every file in it between cases.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A segment file with these batches, each of one beat.
  void write_segment(std::uint64_t number, std::uint64_t previous, std::optional<Checksum> file,
                     const std::vector<BeatChange>& beats) const {
    // The header holds this segment's number, the number before it in the chain (0 for the first),
    // and optionally the checksum of the state file the chain applies to.
    std::string bytes = encode_header(SegmentHeader{number, previous, file});
    for (const auto& b : beats) {
      std::string batch;
      append_change(batch, b);
      // Each beat becomes its own framed batch, so a case can cut or damage one batch while
      // leaving the others whole.
      bytes += frame_batch(batch);
    }
    write(segment(number), bytes);
  }
  fs::path dir_;
};

// 0xE3069283 is the standard CRC-32C check value over "123456789"; both the fast and the portable
// way must give it.
TEST(Crc32cTest, TheKnownValueAndEveryWayAgree) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c_portable("123456789"), 0xE3069283u);
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string bytes(300, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  // For each size, the two ways must agree. Feeding the crc of a prefix as the start value for the
  // rest must also give the crc of the whole, tried with a split at a third and at a half. Size 0
  // splits into two empty parts.
  for (std::size_t size : {0, 1, 7, 8, 9, 63, 300}) {
    const std::string_view b = std::string_view(bytes).substr(0, size);
    EXPECT_EQ(crc32c(b), crc32c_portable(b)) << size;
    EXPECT_EQ(crc32c(b.substr(size / 3), crc32c(b.substr(0, size / 3))), crc32c(b)) << size;
    EXPECT_EQ(crc32c_portable(b.substr(size / 2), crc32c_portable(b.substr(0, size / 2))), crc32c(b)) << size;
  }
}

TEST_F(JournalTest, EveryRecordReadsBackAsWritten) {
  AlertEvent alert{AlertId::new_id(), RuleId::new_id(), ComponentId::new_id(), ComponentStatus::MajorOutage,
                   IncidentSeverity::Critical, kNoon, FerrowSignedWebhook{"hooks/ops"}, false};
  // One record of each kind. The largest 64-bit sequence checks that every bit survives the round
  // trip, and the empty freshness list checks a zero-length list.
  std::vector<Change> records{
      BeatChange{ComponentId::new_id(), SourceId::new_id(), ~std::uint64_t{0}, ComponentStatus::PartialOutage, kNoon},
      FreshnessChange{noon_plus(5), {ComponentId::new_id(), ComponentId::new_id()}},
      FreshnessChange{noon_plus(6), {}},
      AlertChange{alert}};
  // Each kind of notification target is encoded once, and acknowledged flips each time, so both
  // values of the flag are written and read back.
  for (NotifyTarget target : {NotifyTarget(KeldeskNotification{}), NotifyTarget(QuillonTask{"t"}),
                              NotifyTarget(SmtpByReference{""})}) {
    alert.target = target;
    alert.acknowledged = !alert.acknowledged;
    records.push_back(AlertChange{alert});
  }
  std::string batch;
  for (const auto& r : records) append_change(batch, r);
  std::vector<Change> back;
  const auto collect = [&](const Change& r) -> std::expected<void, std::string> {
    back.push_back(r);
    return {};
  };
  // The batch here is bare records with no frame; each decoded record is handed to the callback in
  // order.
  ASSERT_TRUE(decode_batch(batch, collect));
  EXPECT_EQ(back, records);
  // A record of a later version stops the reading: what it changed cannot be applied.
  back.clear();
  const auto later = decode_batch(batch + std::string("\x63\x02\x00\x00\x00zz", 7), collect);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, BatchFault::Kind::LaterVersion);
  EXPECT_EQ(later.error().what, "a record of a type this version does not know (type 99)");
  // The records before the unknown one were still delivered to the callback before decoding
  // stopped.
  EXPECT_EQ(back, records);
}

// The document a load gives equals the one the commits left in memory, through checkpoints in
// the middle; and what beats and evaluations do is what velkinctl's beat and alert-eval do.
TEST_F(JournalTest, ReplayGivesTheDocumentTheCommitsLeft) {
  // live is changed only through the calls that also produce journal records, and by_velkinctl
  // only through the plain calls. After every step a load from disk must equal live, and at the
  // end the two copies must match.
  VigilState live;
  std::vector<ComponentId> c;
  for (int i = 0; i < 3; ++i) c.push_back(add_component(live, ComponentStatus::Operational, {}, "c" + std::to_string(i)));
  add_rule(live, c[0], ComponentStatus::Degraded, 0);
  add_rule(live, c[2], ComponentStatus::Degraded, 0);
  // The saved file is the base that every later replay starts from.
  ASSERT_TRUE(save_state(state_path(), live));
  VigilState by_velkinctl = live;

  JournalWriter journal(state_path());
  // With Appending, the load takes the file's checksum even when no segment exists yet, so the
  // resumed writer has the file to name in a new segment.
  auto loaded = load_state_and_journal(state_path(), Reading::Mapped, JournalUse::Appending);
  ASSERT_TRUE(loaded);
  journal.resume(loaded->journal);

  enum class Kind { Beat, Evaluate, Checkpoint };
  // Each step either beats c[component] with a status and an optional sequence at noon plus `at`,
  // evaluates alerts at that time, or writes a checkpoint. The repeated sequence 7 and the unknown
  // status are refused, so they must produce no records in the journaled path and must agree with
  // the plain path. Evaluating at 60 must fire at least one alert.
  const struct {
    Kind kind;
    int component = 0;
    const char* status = "operational";
    std::optional<std::uint64_t> sequence;
    int at = 0;
  } steps[] = {
      {Kind::Beat, 0, "operational", std::nullopt, 1},
      {Kind::Beat, 0, "degraded", 7, 2},
      {Kind::Beat, 0, "degraded", 7, 2},  // refused: the sequence does not grow
      {Kind::Beat, 1, "major_outage", std::nullopt, 3},
      {Kind::Beat, 1, "no_such_status", std::nullopt, 3},
      {Kind::Evaluate, 0, "", std::nullopt, 60},  // c2 never heard: unknown; c0 degraded: an alert
      {Kind::Checkpoint, 0, "", std::nullopt, 0},
      {Kind::Beat, 2, "partial_outage", 18446744073709551615ull, 61},
      {Kind::Beat, 0, "operational", std::nullopt, 62},
      {Kind::Evaluate, 0, "", std::nullopt, 63},
      {Kind::Checkpoint, 0, "", std::nullopt, 0},
      {Kind::Beat, 1, "operational", std::nullopt, 64},
  };
  // After each step its records are appended, even when there are none, and a full load must give
  // live's exact text.
  for (const auto& step : steps) {
    velkin_engine::Changes records;
    const Timestamp now = noon_plus(step.at);
    switch (step.kind) {
      case Kind::Beat: {
        const velkin_engine::SourceIndex sources(live);
        const auto journaled = velkin_engine::beat(live, sources, c[step.component], step.status, step.sequence, now, records);
        const auto plain = velkin_engine::beat(by_velkinctl, c[step.component], step.status, step.sequence, now);
        EXPECT_EQ(journaled.has_value(), plain.has_value());
        // A refused beat writes no records, and an accepted one writes at least one.
        EXPECT_EQ(records.empty(), !journaled.has_value());
        break;
      }
      case Kind::Evaluate: {
        velkin_engine::AlertIndex index(live);
        // fired counts the alerts this evaluation raised. The plain path applies freshness first
        // and then evaluates, and it must fire the same number.
        const std::size_t fired = velkin_engine::evaluation(live, index, now, records);
        velkin_engine::apply_freshness(by_velkinctl, now);
        EXPECT_EQ(velkin_engine::evaluate_alerts(by_velkinctl, now), fired);
        EXPECT_GT(fired, 0u);
        break;
      }
      case Kind::Checkpoint: {
        // The checkpoint runs in this order: cut the journal and hold the number it returns, write
        // the whole document to the replacement, name its checksum in the journal, install the
        // replacement over the state file, then hand the held number to checkpointed.
        const std::uint64_t held = journal.cut();
        auto replacement = Replacement::begin(state_path());
        ASSERT_TRUE(replacement);
        // With threaded false, every piece of the document is written in turn on this thread.
        auto written = write_state_to(replacement->fd(), live, replacement->replaced(), false);
        ASSERT_TRUE(written);
        ASSERT_TRUE(journal.name_file(*written));
        ASSERT_TRUE(replacement->install());
        journal.checkpointed(held);
        // The checksum that write_state_to returns covers exactly the bytes now installed as the
        // state file.
        EXPECT_EQ(checksum_of(read(state_path())), *written);
        // Right after a checkpoint no segment is listed; the append at the end of the step may
        // start a new one.
        EXPECT_TRUE(list_segments(state_path()).empty());
        break;
      }
    }
    ASSERT_TRUE(journal.append(encode_batch(records)));
    auto replayed = load_state(state_path(), Reading::Copied);
    ASSERT_TRUE(replayed) << replayed.error();
    EXPECT_EQ(velkin_contracts::write_state(*replayed), velkin_contracts::write_state(live));
  }
  // The alerts' ids are new each time; all else is as velkinctl leaves it.
  ASSERT_EQ(live.alerts.size(), by_velkinctl.alerts.size());
  // Alert ids are generated fresh on each side, so they are copied across before the two texts are
  // compared.
  for (std::size_t i = 0; i < live.alerts.size(); ++i) by_velkinctl.alerts[i].alert_id = live.alerts[i].alert_id;
  EXPECT_EQ(velkin_contracts::write_state(live), velkin_contracts::write_state(by_velkinctl));
  // Every append after the last checkpoint went into a single segment.
  EXPECT_EQ(list_segments(state_path()).size(), 1u);
}

// A chain is applied only to the file it belongs to, in every moment of a checkpoint.
TEST_F(JournalTest, OnlyTheChainOfTheFileOnDiskIsApplied) {
  // old_state is the file the chain starts from. new_state is that file with segment 1's beat
  // applied, which is what a checkpoint of it would write.
  VigilState old_state;
  const ComponentId a = add_component(old_state, ComponentStatus::Operational);
  const ComponentId b = add_component(old_state, ComponentStatus::Operational);
  const BeatChange beat_a{a, source_of(old_state, a), 1, ComponentStatus::Degraded, noon_plus(1)};
  const BeatChange beat_b{b, source_of(old_state, b), 1, ComponentStatus::MajorOutage, noon_plus(2)};
  const std::string old_text = velkin_contracts::write_state(old_state);
  VigilState new_state = old_state;  // the checkpoint: the old file with segment 1 applied
  ASSERT_TRUE(velkin_engine::apply(new_state, beat_a));
  const std::string new_text = velkin_contracts::write_state(new_state);
  const Checksum old_file = checksum_of(old_text), new_file = checksum_of(new_text);

  // Each case puts one file on disk, plus a chain where segment 1 names the old file and segment 2
  // names whatever second_names holds. applied lists the segments replayed, and set_aside lists
  // those moved away as belonging to another file. Once renamed, the file already holds segment 1,
  // so only 2 applies. A file restored from a backup matches neither checksum, so both segments
  // are set aside.
  const struct {
    const char* moment;
    const std::string& file;
    std::optional<Checksum> second_names;
    std::vector<std::uint64_t> applied, set_aside;
  } cases[] = {
      {"checkpoint being written", old_text, std::nullopt, {1, 2}, {}},
      {"checkpoint written, not yet renamed", old_text, new_file, {1, 2}, {}},
      {"renamed, the segment it holds not yet removed", new_text, new_file, {2}, {1}},
      {"a file restored from an older backup", velkin_contracts::write_state(VigilState{}), new_file, {}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    // Empties the directory, including set-aside copies left by the previous case.
    for (const auto& name : names()) fs::remove(dir_ / name);
    write(state_path(), c.file);
    write_segment(1, 0, old_file, {beat_a});
    write_segment(2, 1, c.second_names, {beat_b});
    // The Writing load moves foreign segments aside, which the existence check below relies on.
    auto loaded = load_state_and_journal(state_path(), Reading::Mapped, JournalUse::Writing);
    ASSERT_TRUE(loaded) << loaded.error();
    std::vector<std::uint64_t> applied, set_aside;
    for (const auto& s : loaded->journal.applied) applied.push_back(s.number);
    for (const auto& s : loaded->journal.foreign) set_aside.push_back(s.number);
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(set_aside, c.set_aside);
    for (std::uint64_t n : c.set_aside) EXPECT_TRUE(fs::exists(segment(n) + std::string(kSetAside)));
    // Statuses are checked only where segment 2 was replayed onto a base that holds beat_a. When
    // both segments are set aside, nothing was applied.
    if (c.applied.size() == 2 || c.applied == std::vector<std::uint64_t>{2}) {
      EXPECT_EQ(loaded->state.components.at(a).status, ComponentStatus::Degraded);
      EXPECT_EQ(loaded->state.components.at(b).status, ComponentStatus::MajorOutage);
    }
  }
  // A number set aside is not used again.
  EXPECT_EQ(next_segment_number(state_path()), 3u);
}

// An append cut short ends the last segment and is left out; a batch that fails its check with
// more after it is damage: an error naming the segment and the offset, never skipped.
TEST_F(JournalTest, ATornTailIsLeftOutAndDamageIsAnError) {
  VigilState state;
  const ComponentId a = add_component(state, ComponentStatus::Operational);
  const std::string text = velkin_contracts::write_state(state);
  const Checksum file = checksum_of(text);
  const SourceId source = source_of(state, a);
  const BeatChange first{a, source, 1, ComponentStatus::Degraded, noon_plus(1)};
  const BeatChange second{a, source, 2, ComponentStatus::MajorOutage, noon_plus(2)};
  write_segment(1, 0, file, {first, second});
  const std::string whole = read(segment(1));
  std::string one_batch;
  append_change(one_batch, first);
  // The offset where the second batch's frame begins: the header, then the first batch's frame and
  // body.
  const std::size_t second_at = kSegmentHeaderSize + kBatchFrame + one_batch.size();

  // XOR with 0x40 changes exactly one bit, so the byte always differs from the original.
  const auto flipped = [&](std::size_t at) {
    std::string b = whole;
    b[at] = static_cast<char>(b[at] ^ 0x40);
    return b;
  };
  // Each case gives the segment's bytes, whether another segment follows it, and either the status
  // a load must show or its exact error. A cut or wrong last batch is dropped, so the status falls
  // back to the first beat's Degraded. Trailing zeros are not a batch, so both beats still apply.
  // The same torn tail becomes damage once another segment follows.
  const struct {
    const char* name;
    std::string segment;
    std::optional<std::string> second_segment;  // a segment after it in the chain
    std::optional<ComponentStatus> status;      // std::nullopt: the load fails
    std::string error;
  } cases[] = {
      {"whole", whole, std::nullopt, ComponentStatus::MajorOutage, ""},
      {"the last batch cut in its frame", whole.substr(0, second_at + 3), std::nullopt, ComponentStatus::Degraded, ""},
      {"the last batch cut in its records", whole.substr(0, whole.size() - 5), std::nullopt, ComponentStatus::Degraded, ""},
      {"the last batch's bytes wrong", flipped(whole.size() - 3), std::nullopt, ComponentStatus::Degraded, ""},
      {"zeros after the last batch", whole + std::string(4096, '\0'), std::nullopt, ComponentStatus::MajorOutage, ""},
      {"the first batch's bytes wrong", flipped(second_at - 2), std::nullopt, std::nullopt,
       ": damaged record at offset 44 (a batch that fails its checksum)"},
      {"a torn tail before another segment", whole.substr(0, whole.size() - 5), "", std::nullopt,
       ": damaged record at offset " + std::to_string(second_at) + " (cut short, with segments after it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Segment 2 from an earlier case is removed, and the file and segment 1 are rewritten, so each
    // case starts clean without emptying the directory.
    fs::remove(segment(2));
    write(state_path(), text);
    write(segment(1), c.segment);
    // This segment holds only a header, yet its presence alone turns segment 1's torn tail into an
    // error.
    if (c.second_segment) write_segment(2, 1, file, {});
    auto loaded = load_state(state_path(), Reading::Copied);
    if (c.status) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->components.at(a).status, *c.status);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), segment(1) + c.error);
    }
  }
}

// A full disk in the middle of an append (one that needs more room than the segment has): the
// append fails, the segment is cut back, and the next append follows the last good batch.
TEST_F(JournalTest, AFailedAppendLeavesNoTrace) {
  // The state is saved before the writer starts, so the journal has a file to name.
  VigilState state;
  const ComponentId a = add_component(state, ComponentStatus::Operational);
  ASSERT_TRUE(save_state(state_path(), state));
  JournalWriter journal(state_path());
  auto loaded = load_state_and_journal(state_path(), Reading::Mapped, JournalUse::Appending);
  ASSERT_TRUE(loaded);
  journal.resume(loaded->journal);
  const velkin_engine::SourceIndex sources(state);
  const auto beat = [&](std::uint64_t sequence) {
    velkin_engine::Changes changes;
    EXPECT_TRUE(velkin_engine::beat(state, sources, a, "degraded", sequence, noon_plus(1), changes));
    return encode_batch(changes);
  };
  ASSERT_TRUE(journal.append(beat(1)));
  // The size after one good batch. The limit is set 10 bytes beyond it, so the large batch cannot
  // fit.
  const auto size = fs::file_size(segment(1));
  // More than the room left: a freshness pass over many components.
  std::string large;
  // 100000 component ids make a record far larger than the 10 bytes of room.
  append_change(large, FreshnessChange{noon_plus(2), std::vector<ComponentId>(100'000, a)});
  // The file-size limit stands for the full disk (SIGXFSZ ignored: the write fails with EFBIG).
  struct rlimit before {};
  ::getrlimit(RLIMIT_FSIZE, &before);
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
  // Both the limit and the handler are restored before any assertion can return.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  limit.rlim_cur = size + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto failed = journal.append(large);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File too large (os error 27)");
  EXPECT_LT(fs::file_size(segment(1)), size);  // cut back to its last batch
  EXPECT_TRUE(journal.intact());
  // The sequence is 3, and the loaded source must show 3. This proves that the batch after the
  // failure was appended and read, and that nothing of the large one remained.
  ASSERT_TRUE(journal.append(beat(3)));
  auto replayed = load_state(state_path(), Reading::Copied);
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(replayed->sources.at(source_of(state, a)).last_sequence, 3u);
  EXPECT_EQ(replayed->components.at(a).status, ComponentStatus::Degraded);  // not the freshness pass's unknown
}

// Loads, check and salvage read a journal with one reader: a load stops at the first fault with
// the message check shows, and salvage drops what check says it drops, keeping the batches after
// a damaged one only when every batch from where it claims to end passes its check.
TEST_F(JournalTest, LoadsCheckAndSalvageReadAJournalAlike) {
  VigilState state;
  const ComponentId a = add_component(state, ComponentStatus::Operational);
  const ComponentId b = add_component(state, ComponentStatus::Operational);
  const std::string text = velkin_contracts::write_state(state);
  const Checksum file = checksum_of(text);
  const auto beat = [&](const ComponentId& c, std::uint64_t sequence) {
    return BeatChange{c, source_of(state, c), sequence, ComponentStatus::Degraded, noon_plus(static_cast<int>(sequence))};
  };
  // a1, b1 and a2 are Degraded beats with sequences 1, 1 and 2, each at noon plus its sequence.
  const BeatChange a1 = beat(a, 1), b1 = beat(b, 1), a2 = beat(a, 2);
  // stranger names a component and a source that the file does not hold, so its batch is whole but
  // cannot be applied.
  const BeatChange stranger{ComponentId::new_id(), SourceId::new_id(), 1, ComponentStatus::Degraded, noon_plus(1)};
  const auto framed = [](const BeatChange& r) {
    std::string batch;
    append_change(batch, r);
    return frame_batch(batch);
  };
  const std::string header = encode_header(SegmentHeader{1, 0, file});
  // second and third are the offsets where the middle batch and the last batch begin.
  const std::uint64_t second = kSegmentHeaderSize + framed(a1).size();
  const std::uint64_t third = second + framed(b1).size();
  // Every case's segment is a1, then the case's middle batch, then a2.
  const auto segment_of = [&](const std::string& middle) { return header + framed(a1) + middle + framed(a2); };
  std::string flipped_byte = framed(b1), flipped_length = framed(b1), later_version(std::string("\x63\x02\x00\x00\x00zz", 7));
  flipped_byte[5] ^= 0x01;  // of its checksum: its records read as they were
  flipped_length[0] ^= 0x40;  // it claims to end where no whole record and no batch begins
  // Framed properly, so the frame's check passes and only the record's type is unknown to the
  // reader.
  later_version = frame_batch(later_version);

  // failure is the message every load gives. drop_end is where the part salvage cuts out ends,
  // starting from the middle batch, or none when salvage refuses. kept lists the sequences of a's
  // beats that a load finds after salvage. With the length flipped, the frame claims an end where
  // nothing valid begins, so salvage drops through a2 and only sequence 1 remains.
  const struct {
    const char* name;
    std::string bytes;
    std::string failure;                     // of every load ("" : none)
    std::optional<std::uint64_t> drop_end;   // what salvage drops, from the second batch on
    std::vector<BeatChange> dropped_beats;
    std::vector<std::uint64_t> kept;         // the sequences of a's beats a load has after salvage
  } cases[] = {
      {"whole", segment_of(framed(b1)), "", std::nullopt, {}, {1, 2}},
      {"a byte of the middle batch flipped", segment_of(flipped_byte),
       "damaged record at offset " + std::to_string(second) + " (a batch that fails its checksum)", third, {b1}, {1, 2}},
      {"the middle batch's length flipped", segment_of(flipped_length),
       "damaged record at offset " + std::to_string(second) + " (a batch that fails its checksum)",
       third + framed(a2).size(), {}, {1}},
      {"a batch naming a component the file does not hold", segment_of(framed(stranger)),
       "unknown heartbeat source " + stranger.source.to_string() + " at offset " + std::to_string(second),
       second + framed(stranger).size(), {stranger}, {1, 2}},
      {"a record of a later version", segment_of(later_version),
       "a record of a type this version does not know (type 99) at offset " + std::to_string(second), std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : names()) fs::remove(dir_ / name);
    write(state_path(), text);
    write(segment(1), c.bytes);
    // The same segment goes both to a load and to inspection, which must report the same first
    // failure at the same offset.
    auto loaded = load_state(state_path(), Reading::Copied);
    auto inspected = inspect_journal(state_path());
    ASSERT_TRUE(inspected) << inspected.error();
    const SegmentReading& reading = inspected->reading.segments.at(0);
    if (c.failure.empty()) {
      EXPECT_TRUE(loaded);
      EXPECT_FALSE(inspected->reading.failure);
      EXPECT_TRUE(reading.faults.empty());
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), segment(1) + ": " + c.failure);
    EXPECT_EQ(inspected->reading.failure, loaded.error());
    ASSERT_EQ(reading.faults.size(), 1u);
    EXPECT_EQ(reading.faults[0].offset, second);
    EXPECT_EQ(reading.faults[0].drop_end, c.drop_end);
    EXPECT_EQ(reading.faults[0].dropped_beats, c.dropped_beats);
    // Salvage keeps the dropped bytes, exactly from second to drop_end, in a damaged copy beside
    // the segment.
    auto salvaged = salvage(inspected->target, inspected->reading);
    // With no drop_end, salvage refuses and the segment stays byte for byte as it was.
    if (!c.drop_end) {
      ASSERT_FALSE(salvaged);
      EXPECT_NE(salvaged.error().find("salvage drops nothing it cannot read"), std::string::npos) << salvaged.error();
      EXPECT_EQ(read(segment(1)), c.bytes);
      continue;
    }
    ASSERT_TRUE(salvaged) << salvaged.error();
    EXPECT_EQ(read(segment(1) + std::string(kDamaged)), c.bytes.substr(second, *c.drop_end - second));
    auto after = load_state(state_path(), Reading::Copied);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->sources.at(a1.source).last_sequence, c.kept.back());
    // b's only beat is either dropped or never in the segment, so its source is never seen.
    EXPECT_EQ(after->sources.at(b1.source).last_seen_at, std::nullopt);
  }
}

// A segment that a crash cut at its creation holds nothing: a load passes it over (a writer sets
// it aside), and check says so rather than calling it damage.
TEST_F(JournalTest, ASegmentCutAtItsCreationHoldsNothing) {
  const VigilState state;
  const std::string text = velkin_contracts::write_state(state);
  // Size 0 is an empty segment file, and size 20 is a header cut short.
  for (const std::size_t size : {std::size_t{0}, std::size_t{20}}) {
    SCOPED_TRACE(size);
    for (const auto& name : names()) fs::remove(dir_ / name);
    write(state_path(), text);
    write(segment(1), encode_header(SegmentHeader{1, 0, checksum_of(text)}).substr(0, size));
    auto inspected = inspect_journal(state_path());
    ASSERT_TRUE(inspected) << inspected.error();
    EXPECT_FALSE(inspected->reading.failure);
    EXPECT_TRUE(inspected->reading.segments.at(0).cut_at_creation);
    auto loaded = load_state_and_journal(state_path(), Reading::Copied, JournalUse::Writing);
    ASSERT_TRUE(loaded) << loaded.error();
    // The Writing load sets the empty segment aside rather than failing or leaving it in the
    // chain.
    EXPECT_EQ(names(), (std::vector<std::string>{"state.json", "state.json.journal.1.set-aside"}));
  }
}

// Setting aside never replaces what was set aside before: a state and journal restored from a
// backup beside an earlier set-aside keep both.
TEST_F(JournalTest, SettingAsideNeverReplacesAnEarlierOne) {
  write(segment(1), "first");
  ASSERT_EQ(set_aside(segment(1), kSetAside), segment(1) + ".set-aside");
  write(segment(1), "second");
  // A second set-aside of the same segment gets the .2 suffix instead of replacing the first.
  ASSERT_EQ(set_aside(segment(1), kSetAside), segment(1) + ".set-aside.2");
  EXPECT_EQ(read(segment(1) + ".set-aside"), "first");
  EXPECT_EQ(read(segment(1) + ".set-aside.2"), "second");
  // Numbers held by set-aside copies still count, so the next segment is 2.
  EXPECT_EQ(next_segment_number(state_path()), 2u);
}

}  // namespace
}  // namespace velkin_state_store
