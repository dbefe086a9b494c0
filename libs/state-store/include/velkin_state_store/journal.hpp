// The journal beside a state file: what the commits since the file was written changed, so that
// a commit appends a few records rather than rewriting the whole file.
//
// The journal is a chain of segments, "<state>.journal.<N>". A segment's header names the
// segment before it in the chain and the state file the chain applies to (its size and CRC-32C),
// so that a chain left beside another version of the file (one written since, restored from a
// backup or edited by hand) is never applied to it. The first segment whose file is the one
// on disk starts the chain; each segment naming the last one as the one before it continues it.
// A segment begun while a checkpoint is written names no file until the checkpoint is: it
// continues the chain of the file that is replaced, and starts that of the checkpoint.
//
// A segment is given room ahead of its appends, as zeros, where reading it ends.
//
// Only the end of the chain's last segment may be cut short (a crash in the middle of an
// append that was never answered): a batch that fails its check with nothing but zeros after
// it is that tail, and is left out. Anything else that cannot be read or applied is a fault, and
// every load stops at the first one with an error that names the segment and the offset. Loads,
// `velkin journal check` and `salvage` read the journal with one reader (read_journal), so they
// cannot disagree about it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkin_contracts/state.hpp"
#include "velkin_state_store/journal_records.hpp"

namespace velkin_state_store {

// Which version of a state file: its size and the CRC-32C of its bytes.
struct Checksum {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool operator==(const Checksum&) const = default;
};
[[nodiscard]] Checksum checksum_of(std::string_view bytes);

struct SegmentHeader {
  std::uint64_t number = 0;
  std::uint64_t previous = 0;     // 0: none, the chain starts here
  std::optional<Checksum> file;  // std::nullopt while the checkpoint it belongs to is written
  bool operator==(const SegmentHeader&) const = default;
};
inline constexpr std::size_t kSegmentHeaderSize = 44;
inline constexpr std::uint32_t kJournalVersion = 1;
[[nodiscard]] std::string encode_header(const SegmentHeader& header);

struct SegmentFile {
  std::uint64_t number = 0;
  std::string path;
};
[[nodiscard]] std::string segment_path(const std::string& target, std::uint64_t number);
// The segments beside the file `target` (links resolved), in number order.
[[nodiscard]] std::vector<SegmentFile> list_segments(const std::string& target);
// A number above every segment's, those set aside and damaged tails kept included, so that no
// name is used twice.
[[nodiscard]] std::uint64_t next_segment_number(const std::string& target);

// A fault in a segment of the chain: where a load stops.
struct SegmentFault {
  std::uint64_t offset = 0;
  std::string what;
  bool damage = false;  // bytes that fail their check, rather than a record that cannot be had
  // What salvage drops for it: the bytes up to `drop_end`, keeping the batches after them.
  // std::nullopt where it drops nothing: a record of a later version, which that version reads.
  std::optional<std::uint64_t> drop_end;
  std::vector<velkin_engine::BeatChange> dropped_beats;  // the beats in those bytes, as far as they can be read

  // What a load fails with, after the segment's name.
  [[nodiscard]] std::string message() const;
};

// One segment as a load reads it.
struct SegmentReading {
  SegmentFile file;
  std::uint64_t size = 0;
  std::optional<SegmentHeader> header;  // std::nullopt: `header_error` says why
  std::string header_error;
  bool cut_at_creation = false;  // a header that a crash cut short: it holds nothing
  bool in_chain = false;         // applied by a load; any other segment is of another version of the file
  bool last_in_chain = false;    // where a tail cut short is an append never answered
  bool reached = false;          // read, no fault having stopped the reading before it
  std::size_t batches = 0;
  std::size_t records = 0;
  std::uint64_t good_length = kSegmentHeaderSize;  // up to the end of the last whole batch
  std::uint64_t torn_bytes = 0;                    // after it: an append cut short, left out
  std::vector<SegmentFault> faults;
};

struct JournalReading {
  std::vector<SegmentReading> segments;  // every segment beside the file, in number order
  // What every load fails with: "{segment}: ..." of the chain's first fault.
  std::optional<std::string> failure;
};

// What reading does at a fault in the chain: stop there (a load), or drop what salvage drops and
// read on (what salvage would leave, for check and salvage).
enum class AtFault { Stop, DropAndGoOn };

// Reads the journal `segments` of a file whose checksum is `file`, applying its chain to `state`.
// Failure: a segment that cannot be read, "{segment}: {} (os error {})". A header that is not a
// journal's is a fault of the reading; so is one of a version this one does not know.
[[nodiscard]] std::expected<JournalReading, std::string> read_journal(const std::vector<SegmentFile>& segments,
                                                                      const Checksum& file,
                                                                      velkin_contracts::VigilState& state,
                                                                      AtFault at_fault);

// One segment's bytes read through on their own, as read_journal reads a segment of the chain
// (the last one): for the fuzz target.
[[nodiscard]] SegmentReading read_segment_bytes(std::string_view bytes, velkin_contracts::VigilState& state,
                                                AtFault at_fault);

// What a load found in the journal.
struct ReplayedJournal {
  Checksum file;                      // of the file loaded
  std::vector<SegmentFile> applied;   // the chain, in order
  std::uint64_t last_good_length = 0;  // of its last segment
  std::size_t records = 0;
  std::vector<SegmentFile> foreign;   // segments of another version of the file
};

enum class JournalUse {
  Reading,    // foreign segments are left where they are
  Writing,    // under the state's lock: foreign segments are set aside (renamed)
  Appending,  // the same, and the file's checksum known even without a journal, for a new one
};

// Applies the journal `segments` (as listed) of `target`, whose file has the checksum `file`, to
// `state`. Failure: "{segment}: {what}".
[[nodiscard]] std::expected<ReplayedJournal, std::string> replay_journal(const std::string& target,
                                                                         const std::vector<SegmentFile>& segments,
                                                                         const Checksum& file,
                                                                         velkin_contracts::VigilState& state,
                                                                         JournalUse use);

// What salvage did to one segment: the bytes it dropped, kept in `kept_in`.
struct Salvaged {
  std::string segment;
  std::string kept_in;
  std::uint64_t bytes = 0;
  std::vector<SegmentFault> faults;
};
// Drops what each fault of `reading` (read with AtFault::DropAndGoOn from the segments as they
// are) holds: the bytes go to "<segment>.damaged" (synced first), then the segment is rewritten
// beside itself without them and renamed over, so that a kill at any moment loses no batch that
// passes its check. For a holder of the state's lock. Refused, changing nothing, when a fault has
// nothing salvage may drop. Failure: "{segment}: {what}".
[[nodiscard]] std::expected<std::vector<Salvaged>, std::string> salvage(const std::string& target,
                                                                        const JournalReading& reading);

// Renames a file set aside to "<path><suffix>", or "<path><suffix>.2" and on where that is taken:
// nothing set aside before is replaced. Returns the name taken; failure: "{} (os error {})".
[[nodiscard]] std::expected<std::string, std::string> set_aside(const std::string& path, std::string_view suffix);
inline constexpr std::string_view kSetAside = ".set-aside";
inline constexpr std::string_view kDamaged = ".damaged";

// Removes every segment beside `target` and makes that durable: after a save that holds them.
void remove_journal(const std::string& target);

}  // namespace velkin_state_store
