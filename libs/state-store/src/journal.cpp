/*
 * Keeps and reads the journal of a state file: numbered segment files beside it, each a
 * checksummed header followed by batches. The header holds the segment's number, the number of the
 * one before it, and the size and CRC-32C of the state file it follows (or a pending mark). Each
 * batch holds a length, a CRC-32C of its records and the records. Reading finds the chain that
 * starts at the segment naming the state file's checksum and follows the previous numbers, then
 * applies each batch to the state whole or not at all, noting faults per segment. Replay refuses
 * any fault; salvage moves the faulty stretches into a side file and rewrites the segment with the
 * rest.
 */
#include "velkin_state_store/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "file_io.hpp"
#include "velkin_state_store/crc32c.hpp"
#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/state_files.hpp"

namespace velkin_state_store {

using namespace io;

namespace {

constexpr std::string_view kMagic = "VLKJRNL\n";
// Stored in the header's size field for a segment that names no state file yet; decode_header then
// leaves `file` empty, and encode_header writes a zero CRC beside it.
constexpr std::uint64_t kPendingFile = ~std::uint64_t{0};

// "<name>.journal." for the file `target`.
std::string segment_prefix(const std::string& target) {
  // Only the base name, since it is matched against directory entries: "/srv/v/state.json" gives
  // "state.json.journal.".
  const auto slash = target.rfind('/');
  return (slash == std::string::npos ? target : target.substr(slash + 1)) + std::string(kJournalSuffix);
}

// The number in a segment's file name, and whether it is a segment still (not one set aside, or
// a damaged tail kept: "<name>.journal.<N>.<why>"); std::nullopt for any other name.
struct NameParts {
  std::uint64_t number;
  // True only when nothing follows the number.
  bool segment;
};
// With the prefix "s.journal.": "s.journal.12" gives {12, true} and "s.journal.12.x" gives {12,
// false}; "s.journal.0", "s.journal.012", "s.journal.12x", an empty number or one past 64 bits
// give std::nullopt.
std::optional<NameParts> parse_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  const std::string_view rest(end, static_cast<std::size_t>(name.data() + name.size() - end));
  // Refusing a leading zero leaves each number a single spelling, so "12" and "012" never both
  // parse as segment 12.
  if (error != std::errc() || number == 0 || name.starts_with('0') || !(rest.empty() || rest.starts_with('.'))) {
    return std::nullopt;
  }
  return NameParts{number, rest.empty()};
}

// Visits every entry in the target's directory that parses with the segment prefix, whether a live
// segment or a set-aside or damaged one; a directory that cannot be opened visits nothing.
template <class Visit>
void for_each_name(const std::string& target, Visit visit) {
  const std::string prefix = segment_prefix(target);
  DIR* dir = ::opendir(directory_of(target).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (const auto parts = parse_name(entry->d_name, prefix)) visit(*parts);
  }
  ::closedir(dir);
}

// Checks in this order: length and magic, version, then the CRC-32C of the first 40 bytes against
// the one stored at offset 40; number sits at 12, previous at 20, state file size at 28 and its
// CRC at 36.
std::expected<SegmentHeader, std::string> decode_header(std::string_view bytes) {
  if (bytes.size() < kSegmentHeaderSize || !bytes.starts_with(kMagic)) return std::unexpected("not a journal segment");
  if (const std::uint32_t version = get_u32(bytes, 8); version != kJournalVersion) {
    return std::unexpected("journal version " + std::to_string(version) + " is not known");
  }
  if (get_u32(bytes, 40) != crc32c(bytes.substr(0, 40))) return std::unexpected("a damaged segment header");
  SegmentHeader header{get_u64(bytes, 12), get_u64(bytes, 20), std::nullopt};
  if (const std::uint64_t size = get_u64(bytes, 28); size != kPendingFile) header.file = Checksum{size, get_u32(bytes, 36)};
  return header;
}

// A header cut short is a segment whose creation a crash interrupted: nothing was answered
// from it.
bool cut_at_creation(std::string_view bytes) {
  // An empty file counts too, since every string starts with the empty prefix; a short file whose
  // first bytes differ from the magic does not.
  return bytes.size() < kSegmentHeaderSize && std::string_view(kMagic).starts_with(bytes.substr(0, kMagic.size()));
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// The batch at the start of `rest`: where it claims to end (all of `rest` when it cannot say),
// and what fails its check; its records when it passes.
struct Frame {
  std::size_t end = 0;
  std::string fault;
  std::string_view records;
};
// Checks in steps: room for the frame, a non-zero length, room for the claimed records, then their
// CRC-32C. The length is outside the CRC, so a damaged length can point anywhere. Subtracting
// before comparing keeps a huge length from overflowing.
Frame frame_at(std::string_view rest) {
  if (rest.size() < kBatchFrame) return {rest.size(), "a batch cut short", {}};
  const std::uint32_t length = get_u32(rest, 0);
  if (length == 0) return {kBatchFrame, "a batch of no length", {}};
  if (rest.size() - kBatchFrame < length) return {rest.size(), "a batch cut short", {}};
  const std::string_view batch = rest.substr(kBatchFrame, length);
  if (get_u32(rest, 4) != crc32c(batch)) return {kBatchFrame + length, "a batch that fails its checksum", {}};
  return {kBatchFrame + length, "", batch};
}

// Whether every batch from `at` to the end of the segment (or the zeros after its last) passes
// its check.
bool passes_to_end(std::string_view bytes, std::uint64_t at) {
  // Walks by claimed lengths; a run of zeros or the exact end counts as passing, the first failing
  // frame as not.
  while (at < bytes.size()) {
    const std::string_view rest = bytes.substr(at);
    if (all_zero(rest)) return true;
    const Frame frame = frame_at(rest);
    if (!frame.fault.empty()) return false;
    at += frame.end;
  }
  return true;
}

// The beats of a stretch of batches that cannot all be trusted: each batch by the length it
// claims, its records as far as they can be read.
std::vector<velkin_engine::BeatChange> beats_in(std::string_view stretch) {
  // A zero length ends the walk, and so does a batch running past the stretch (records shorter
  // than its length). decode_batch's result is ignored, so beats among records it passed to the
  // callback are kept either way.
  std::vector<velkin_engine::BeatChange> beats;
  while (stretch.size() >= kBatchFrame) {
    const std::uint32_t length = get_u32(stretch, 0);
    if (length == 0) break;
    const std::string_view records = stretch.substr(kBatchFrame, length);
    (void)decode_batch(records, [&](const velkin_engine::Change& record) -> std::expected<void, std::string> {
      if (const auto* beat = std::get_if<velkin_engine::BeatChange>(&record)) beats.push_back(*beat);
      return {};
    });
    if (records.size() < length) break;
    stretch.remove_prefix(kBatchFrame + length);
  }
  return beats;
}

std::vector<velkin_engine::BeatChange> beats_of(const velkin_engine::Changes& records) {
  std::vector<velkin_engine::BeatChange> beats;
  for (const velkin_engine::Change& r : records) {
    if (const auto* beat = std::get_if<velkin_engine::BeatChange>(&r)) beats.push_back(*beat);
  }
  return beats;
}

// Reads the batches of a segment (its header read already) into `reading`, applying them to
// `state` a whole batch at a time.
void read_batches(std::string_view bytes, velkin_contracts::VigilState& state, AtFault at_fault,
                  SegmentReading& reading) {
  // `at` is the offset of the next batch; good_length moves to the end of each batch applied.
  std::uint64_t at = kSegmentHeaderSize;
  while (at < bytes.size()) {
    const std::string_view rest = bytes.substr(at);
    if (all_zero(rest)) break;  // room made for appends to come
    const Frame frame = frame_at(rest);
    // By default a fault drops only its own frame, from `at` to where the frame claims to end, and
    // counts as damage.
    SegmentFault fault{at, frame.fault, true, at + frame.end, {}};
    if (!frame.fault.empty()) {
      // Zeros after the claimed end, or nothing at all when the frame ran to the end, mark a torn
      // append.
      if (all_zero(rest.substr(frame.end))) {
        // An append that never finished: nothing but zeros after it.
        if (reading.last_in_chain) {
          reading.torn_bytes = rest.size();
          return;
        }
        fault.what = "cut short, with segments after it";
        fault.drop_end = bytes.size();
      } else if (frame.end >= rest.size() || !passes_to_end(bytes, at + frame.end)) {
        // Its length is outside its checksum: the batches after it are kept only if, from where
        // it claims to end, every one passes its check.
        fault.drop_end = bytes.size();
      }
      // The beats in the stretch being dropped are kept with the fault, as far as they can be
      // read.
      fault.dropped_beats = beats_in(bytes.substr(at, *fault.drop_end - at));
    } else {
      velkin_engine::Changes records;
      auto decoded = decode_batch(frame.records, [&](const velkin_engine::Change& r) -> std::expected<void, std::string> {
        records.push_back(r);
        return {};
      });
      if (decoded) {
        // The whole batch is checked against the state before any record is applied, so a batch
        // lands entirely or not at all; a refused batch is a fault but not damage, and only that
        // batch is dropped.
        if (auto refusal = velkin_engine::unfitting(state, records)) {
          fault = SegmentFault{at, std::move(*refusal), false, at + frame.end, beats_of(records)};
        } else {
          for (const velkin_engine::Change& r : records) (void)velkin_engine::apply(state, r);
          reading.records += records.size();
          ++reading.batches;
          at += frame.end;
          // Where the next append may go: the end of the last batch applied.
          reading.good_length = at;
          continue;
        }
      } else if (decoded.error().kind == BatchFault::Kind::LaterVersion) {
        // A batch from a later version gets no drop_end: it cannot be skipped, so reading stops
        // here in either mode and salvage refuses the segment.
        fault = SegmentFault{at, std::move(decoded).error().what, false, std::nullopt, {}};
      } else {
        // Any other decode fault is damage and drops only this batch; the records collected before
        // it give its beats.
        fault.what = std::move(decoded).error().what;
        fault.dropped_beats = beats_of(records);
      }
    }
    // Reading goes on past a fault only in DropAndGoOn mode, and only when the fault can be
    // dropped; `at` jumps to where the drop ends, or to the segment's end.
    const bool goes_on = at_fault == AtFault::DropAndGoOn && fault.drop_end;
    at = fault.drop_end.value_or(bytes.size());
    reading.faults.push_back(std::move(fault));
    if (!goes_on) return;
  }
}

// Only the header is decoded here; when it fails, cut_at_creation tells an interrupted creation
// from a damaged file.
SegmentReading reading_of(const SegmentFile& file, std::string_view bytes) {
  SegmentReading reading;
  reading.file = file;
  reading.size = bytes.size();
  if (auto header = decode_header(bytes)) {
    reading.header = *header;
  } else {
    reading.header_error = header.error();
    reading.cut_at_creation = cut_at_creation(bytes);
  }
  return reading;
}

// The chain of `file`: the first segment of that file, then each that names the last as the one
// before it.
std::vector<SegmentReading*> chain_of(std::vector<SegmentReading>& segments, const Checksum& file) {
  // The first segment, in the order given, whose header names `file` starts the chain; if none
  // does, the chain is empty.
  std::vector<SegmentReading*> chain;
  for (SegmentReading& s : segments) {
    if (s.header && s.header->file == file) {
      chain.push_back(&s);
      break;
    }
  }
  while (!chain.empty()) {
    // Each next link is the first segment naming the current one as previous with a higher number,
    // which keeps a loop of headers from being followed forever. Segments 3 (naming `file`), 5
    // (previous 3) and 7 (previous 5) make the chain 3, 5, 7; a segment 2 naming 7 would not join.
    const auto next = std::find_if(segments.begin(), segments.end(), [&](const SegmentReading& s) {
      return s.header && s.header->previous == chain.back()->header->number &&
             s.header->number > chain.back()->header->number;
    });
    if (next == segments.end()) break;
    chain.push_back(&*next);
  }
  return chain;
}

std::expected<std::string, std::string> read_segment_file(const SegmentFile& segment) {
  Fd fd(::open(segment.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(segment.path + ": " + os_error(errno));
  auto bytes = read_whole(fd.get());
  if (!bytes) return std::unexpected(segment.path + ": " + bytes.error());
  return bytes;
}

// Calls `take(name)` with "<base>", then "<base>.2", "<base>.3"... while it fails with EEXIST.
template <class Take>
std::expected<std::string, std::string> first_free(const std::string& base, Take take) {
  // Tries at most "<base>", "<base>.2" … "<base>.1000". `take` must leave errno set when it fails,
  // and any error other than EEXIST ends the search with that error.
  for (int n = 1; n <= 1000; ++n) {
    std::string name = n == 1 ? base : base + "." + std::to_string(n);
    if (take(name)) return name;
    if (errno != EEXIST) return fail(errno);
  }
  return fail(EEXIST);
}

}  // namespace

Checksum checksum_of(std::string_view bytes) { return Checksum{bytes.size(), crc32c(bytes)}; }

// Writes the fields in the order decode_header reads them, then the CRC-32C of all bytes before
// it; a pending header stores the all-ones size and a zero CRC.
std::string encode_header(const SegmentHeader& header) {
  std::string out(kMagic);
  put_u32(out, kJournalVersion);
  put_u64(out, header.number);
  put_u64(out, header.previous);
  put_u64(out, header.file ? header.file->size : kPendingFile);
  put_u32(out, header.file ? header.file->crc : 0);
  put_u32(out, crc32c(out));
  return out;
}

// Damage reads as "damaged record at offset 120 (a batch cut short)"; any other fault, such as a
// refused batch, leads with its own text.
std::string SegmentFault::message() const {
  if (damage) return "damaged record at offset " + std::to_string(offset) + " (" + what + ")";
  return what + " at offset " + std::to_string(offset);
}

// Unlike segment_prefix, keeps the directory: "/srv/v/state.json" and 7 give
// "/srv/v/state.json.journal.7".
std::string segment_path(const std::string& target, std::uint64_t number) {
  return target + std::string(kJournalSuffix) + std::to_string(number);
}

// Only live segments, not those set aside or kept as damaged, sorted by number; an unreadable
// directory gives none.
std::vector<SegmentFile> list_segments(const std::string& target) {
  std::vector<SegmentFile> segments;
  for_each_name(target, [&](const NameParts& parts) {
    if (parts.segment) segments.push_back(SegmentFile{parts.number, segment_path(target, parts.number)});
  });
  std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return segments;
}

// Counts set-aside and damaged names too, so a new segment never takes one of their numbers; with
// no journal files at all it returns 1.
std::uint64_t next_segment_number(const std::string& target) {
  std::uint64_t highest = 0;
  for_each_name(target, [&](const NameParts& parts) { highest = std::max(highest, parts.number); });
  return highest + 1;
}

// Reads one segment's bytes with no file behind them, as a whole chain by itself and its last
// link, so a torn tail is allowed; a bad header returns the reading with header_error and nothing
// applied.
SegmentReading read_segment_bytes(std::string_view bytes, velkin_contracts::VigilState& state, AtFault at_fault) {
  SegmentReading reading = reading_of(SegmentFile{}, bytes);
  if (!reading.header) return reading;
  reading.in_chain = reading.last_in_chain = reading.reached = true;
  read_batches(bytes, state, at_fault, reading);
  return reading;
}

std::expected<JournalReading, std::string> read_journal(const std::vector<SegmentFile>& segments, const Checksum& file,
                                                        velkin_contracts::VigilState& state, AtFault at_fault) {
  JournalReading journal;
  // Every file is read before any batch is applied, so a read error fails the whole load with the
  // state untouched.
  std::vector<std::string> bytes;
  for (const SegmentFile& segment : segments) {
    auto read = read_segment_file(segment);
    if (!read) return std::unexpected(std::move(read).error());
    journal.segments.push_back(reading_of(segment, *read));
    bytes.push_back(std::move(*read));
  }
  // A segment whose header cannot be read may be of the chain: no load goes on without it.
  for (const SegmentReading& s : journal.segments) {
    // A header cut at creation is the exception; such a segment simply stays outside the chain.
    if (!s.header && !s.cut_at_creation) {
      journal.failure = s.file.path + ": " + s.header_error;
      return journal;
    }
  }
  const auto chain = chain_of(journal.segments, file);
  for (SegmentReading* s : chain) s->in_chain = true;
  if (!chain.empty()) chain.back()->last_in_chain = true;
  for (SegmentReading* s : chain) {
    s->reached = true;
    // `bytes` and journal.segments were filled in the same order and segments is not resized after
    // chain_of took its pointers, so a pointer's index finds that segment's bytes.
    read_batches(bytes[static_cast<std::size_t>(s - journal.segments.data())], state, at_fault, *s);
    if (s->faults.empty()) continue;
    // The failure names only the first fault met; later faults stay in the readings.
    if (!journal.failure) journal.failure = s->file.path + ": " + s->faults.front().message();
    // Stop ends at the first faulty link; DropAndGoOn moves to the next link unless the last fault
    // could not be dropped, leaving the links after it not reached.
    if (at_fault == AtFault::Stop || !s->faults.back().drop_end) break;
  }
  return journal;
}

std::expected<ReplayedJournal, std::string> replay_journal(const std::string& target,
                                                           const std::vector<SegmentFile>& segments,
                                                           const Checksum& file, velkin_contracts::VigilState& state,
                                                           JournalUse use) {
  ReplayedJournal replayed;
  replayed.file = file;
  // With no segments, nothing is applied and the checksum comes back as it was given.
  if (segments.empty()) return replayed;
  // Replay reads in Stop mode and refuses any failure, so it applies only a journal with no fault,
  // a torn tail on the last link aside.
  auto journal = read_journal(segments, file, state, AtFault::Stop);
  if (!journal) return std::unexpected(std::move(journal).error());
  if (journal->failure) return std::unexpected(*journal->failure);
  for (const SegmentReading& s : journal->segments) {
    // Segments outside the chain, including those cut at creation, are neither applied nor
    // counted.
    if (!s.in_chain) {
      replayed.foreign.push_back(s.file);
      continue;
    }
    replayed.records += s.records;
    replayed.applied.push_back(s.file);
    if (s.last_in_chain) replayed.last_good_length = s.good_length;
  }
  // Unless only reading, foreign segments are moved out of the way with their errors ignored, and
  // the directory is synced so the renames last.
  if (use != JournalUse::Reading && !replayed.foreign.empty()) {
    for (const SegmentFile& f : replayed.foreign) (void)set_aside(f.path, kSetAside);
    sync_directory(directory_of(target));
  }
  return replayed;
}

std::expected<std::string, std::string> set_aside(const std::string& path, std::string_view suffix) {
  return first_free(path + std::string(suffix), [&](const std::string& name) {
    // RENAME_NOREPLACE fails with EEXIST where the name is taken, which sends first_free on to the
    // next name.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without RENAME_NOREPLACE: a new link fails as well where the name is taken.
    if (::link(path.c_str(), name.c_str()) != 0) return false;
    ::unlink(path.c_str());
    // Between link and unlink the file has both names; the unlink's result is not checked.
    return true;
  });
}

// Every check comes before any change: an unreadable header (not cut at creation) or a fault that
// cannot be dropped, in any segment, refuses the whole salvage before any segment is touched.
std::expected<std::vector<Salvaged>, std::string> salvage(const std::string& target, const JournalReading& reading) {
  for (const SegmentReading& s : reading.segments) {
    if (!s.header && !s.cut_at_creation) return std::unexpected(s.file.path + ": " + s.header_error);
    for (const SegmentFault& f : s.faults) {
      if (!f.drop_end) {
        return std::unexpected(s.file.path + ": " + f.message() +
                               ": written by a later version, which reads it; salvage drops nothing it cannot read");
      }
    }
  }
  std::vector<Salvaged> done;
  for (const SegmentReading& s : reading.segments) {
    if (s.faults.empty()) continue;
    auto bytes = read_segment_file(s.file);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    // A different size means the faults' offsets may no longer match the bytes.
    if (bytes->size() != s.size) return std::unexpected(s.file.path + ": changed while it was read; run salvage again");
    std::string kept, dropped;
    std::uint64_t at = 0;
    // Faults come in increasing offset order, as read_batches found them. In a 400-byte segment
    // with faults 100..150 and 300..400, bytes 0..100 and 150..300 are kept and the rest goes into
    // one side file.
    for (const SegmentFault& f : s.faults) {
      kept.append(*bytes, at, f.offset - at);
      dropped.append(*bytes, f.offset, *f.drop_end - f.offset);
      at = *f.drop_end;
    }
    kept.append(*bytes, at);
    // What is dropped is kept first, so that a kill between the two leaves it twice, never not at all.
    int fd = -1;
    // Made fresh with O_EXCL under the first free name, so a side file from an earlier salvage is
    // never overwritten.
    auto kept_in = first_free(s.file.path + std::string(kDamaged), [&](const std::string& name) {
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      return fd >= 0;
    });
    if (!kept_in) return std::unexpected(s.file.path + std::string(kDamaged) + ": " + kept_in.error());
    Fd out(fd);
    auto written = write_all(out.get(), dropped);
    // fsync runs only after the write succeeded, and its error then takes the place of the
    // success.
    if (const int error = written ? fsync_retrying(out.get()) : 0; error != 0) written = fail(error);
    if (!written) return std::unexpected(*kept_in + ": " + written.error());
    // The side file's name is made durable before the segment is replaced.
    sync_directory(directory_of(target));
    if (auto replaced = replace_file(s.file.path, kept, 0600); !replaced) {
      return std::unexpected(s.file.path + ": " + replaced.error());
    }
    done.push_back(Salvaged{s.file.path, std::move(*kept_in), dropped.size(), s.faults});
  }
  return done;
}

// Removes only live segments, leaving set-aside and damaged files. Unlink errors are ignored, and
// the directory is synced only when something was listed.
void remove_journal(const std::string& target) {
  const auto segments = list_segments(target);
  if (segments.empty()) return;
  for (const SegmentFile& s : segments) ::unlink(s.path.c_str());
  sync_directory(directory_of(target));
}

}  // namespace velkin_state_store
