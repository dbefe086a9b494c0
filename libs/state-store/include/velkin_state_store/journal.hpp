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
// it is that tail, and is left out. One with more after it is damage, and an error that names
// the segment and the offset.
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

// One segment read through.
struct SegmentScan {
  SegmentHeader header;
  std::size_t records = 0;
  std::size_t batches = 0;
  std::uint64_t good_length = kSegmentHeaderSize;  // up to the end of the last whole batch
  std::uint64_t torn_bytes = 0;                    // after it: an append cut short
  std::optional<std::uint64_t> damage_offset;      // a batch that fails its check, with more after it
  std::string damage;                              // what is wrong there
};
// Reads the segment's records in order, each given to `sink`, up to the first batch that fails
// its check. Failure: a header that is not a journal's ("not a journal segment", "journal
// version {} is not known") or the sink's message, with the batch's offset: "{} at offset {}".
[[nodiscard]] std::expected<SegmentScan, std::string> scan_segment(std::string_view bytes, const RecordSink& sink);

// Where a segment of a chain must be cut for a load to read it, and why: at damage, or at a tail
// cut short that has segments after it. std::nullopt when a load reads it.
struct Damage {
  std::uint64_t offset = 0;
  std::string what;
};
[[nodiscard]] std::optional<Damage> damage_of(const SegmentScan& scan, bool last_in_chain);

struct SegmentFile {
  std::uint64_t number = 0;
  std::string path;
};
[[nodiscard]] std::string segment_path(const std::string& target, std::uint64_t number);
// The name a segment takes when it is set aside.
[[nodiscard]] std::string set_aside_path(const std::string& segment);
// The segments beside the file `target` (links resolved), in number order.
[[nodiscard]] std::vector<SegmentFile> list_segments(const std::string& target);
// A number above every segment's, those set aside and damaged tails kept included, so that no
// name is used twice.
[[nodiscard]] std::uint64_t next_segment_number(const std::string& target);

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

// What `velkin journal check` shows of each segment beside `target`, whose file has the
// checksum `file`.
struct SegmentReport {
  SegmentFile file;
  std::uint64_t size = 0;
  std::optional<SegmentScan> scan;  // std::nullopt when its header cannot be read (`error` says why)
  std::string error;
  bool in_chain = false;       // of the file: applied by a load
  bool last_in_chain = false;  // where a tail cut short is an append never answered
};
[[nodiscard]] std::expected<std::vector<SegmentReport>, std::string> inspect_journal(const std::string& target,
                                                                                   const Checksum& file);

// Cuts a segment at `offset`, keeping what it drops in "<segment>.damaged"; returns that name.
// For a holder of the state's lock. Failure: "{} (os error {})".
[[nodiscard]] std::expected<std::string, std::string> set_aside_tail(const std::string& segment, std::uint64_t offset);

// Removes every segment beside `target` and makes that durable: after a save that holds them.
void remove_journal(const std::string& target);

}  // namespace velkin_state_store
