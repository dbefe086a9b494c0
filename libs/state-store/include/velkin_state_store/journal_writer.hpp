// Appends commits to the journal of a state file (journal.hpp), for the one program that appends
// (velkind), which holds the state's lock for each append and each checkpoint's rename.
//
//   JournalWriter journal(target);
//   journal.resume(loaded.journal);          // after each load under the lock
//   journal.append(records);                 // synced before the commit is answered
//   const auto held = journal.cut();         // a checkpoint of the document as it stands begins
//   journal.name_file(checksum);             // it is written and synced
//   journal.checkpointed(held);              // it replaced the file
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velkin_state_store/journal.hpp"

namespace velkin_state_store {

// Where a batch lies in a journal: the file its chain applies to, the segment, the offset and the
// batch's checksum. What is told of a commit names it before the append, so that a start can tell
// whether the commit was kept.
struct JournalPosition {
  Checksum file;
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  std::uint32_t crc = 0;
  bool operator==(const JournalPosition&) const = default;
};

class JournalWriter {
 public:
  explicit JournalWriter(std::string target) : target_(std::move(target)) {}
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();

  // The state file, links resolved.
  [[nodiscard]] const std::string& target() const { return target_; }

  // Appends continue the chain a load found (a tail cut short is cut off first), or start one
  // for the file loaded.
  void resume(const ReplayedJournal& journal);

  // Appends the records and syncs them (a new segment's header and its directory entry first).
  // On failure the segment is cut back to what it held: nothing half-written stays.
  [[nodiscard]] std::expected<void, std::string> append(std::string_view records);

  // Where append(records) will put them. For the holder of the state's lock, before the append.
  [[nodiscard]] JournalPosition position_of(std::string_view records) const;
  // Whether a batch at `position` was kept, as a load under the lock found the journal: it is in
  // the chain, or the file is another since (a checkpoint or another program held the journal it
  // was in, folded into the file; that a batch never kept was held so cannot be told apart).
  [[nodiscard]] static bool kept(const JournalPosition& position, const ReplayedJournal& journal);

  // Whether the segment appended to is still there as this writer left it: no other program
  // removed, replaced or cut it.
  [[nodiscard]] bool intact() const;

  // The journal's bytes since the last checkpoint (0: none) and when the first of them was appended.
  [[nodiscard]] std::uint64_t size() const { return bytes_; }
  [[nodiscard]] std::chrono::steady_clock::time_point oldest() const { return oldest_; }

  // A checkpoint of the document as it stands begins: appends go on into a new segment, which
  // continues this chain and names no file until name_file(). Returns the last segment the
  // checkpoint holds (0: none).
  [[nodiscard]] std::uint64_t cut();
  // The checkpoint is written and synced: the segment begun since the cut names it.
  [[nodiscard]] std::expected<void, std::string> name_file(const Checksum& checkpoint);
  // The checkpoint replaced the file: the segments it holds, up to `held`, are removed.
  void checkpointed(std::uint64_t held);

 private:
  [[nodiscard]] std::expected<void, std::string> open_segment();
  void close_segment();

  const std::string target_;
  Checksum file_;              // the file a new chain applies to
  bool file_pending_ = false;  // a checkpoint is under way: a new segment names no file yet
  std::uint64_t previous_ = 0;  // the chain's last segment before the one appended to
  int fd_ = -1;                // the segment appended to
  std::uint64_t number_ = 0;
  std::string path_;
  std::uint64_t length_ = 0;     // up to the end of the last batch
  std::uint64_t allocated_ = 0;  // the file's size: zeros after the last batch
  bool opened_pending_ = false;  // that segment was begun naming no file
  std::optional<std::pair<std::string, std::uint64_t>> cut_back_;  // a tail to cut off before the next segment
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point oldest_{};
  std::uint64_t bytes_since_cut_ = 0;
  std::chrono::steady_clock::time_point oldest_since_cut_{};
};

}  // namespace velkin_state_store
