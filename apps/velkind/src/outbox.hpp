// The outbox beside the state file (STATE.outbox): every notification to deliver and every
// outcome, one JSON line each, flushed to disk before the state that fired them is saved, and
// read back at start, so that delivery is at least once and survives restarts.
//
//   {"op":"pending","key":"…","receiver":"chat","first_at":1765600000,"alert":"…","body":{…}}
//   {"op":"pending",…,"group":"…","group_by":"component","group_label":"orders-db","due":1765600010}
//   {"op":"done","key":"…","receiver":"chat","outcome":"delivered"}
//   {"op":"silent","component":"…"}   {"op":"back","component":"…"}   {"op":"heard","component":"…"}
//   {"op":"thread","rule":"…","component":"…","started_at":"…","opened_by":"…","latest_alert":"…",
//    "receivers":["chat"],"told_at":1765600000,"notices":1,"quiet_since":1765600300,"resolved":false}
//   {"op":"forget","rule":"…"}
//
// A commit's notices and the threads they advance are appended together, the notices first, and
// before the commit's records are appended to the journal (or written to the store), so that a
// crash after those loses no notice. So that one before them (or a commit that fails) tells none
// of a commit never kept, they name it: a line first says where its records go, each of its lines
// carries its number, and a commit that fails is voided by a line of its own, synced before its
// beats are answered:
//
//   {"op":"outbox","id":"…"}   the outbox's own identifier, which the store records commits under
//   {"op":"commit","commit":7,"segment":3,"offset":4096,"crc":…,"file_size":…,"file_crc":…}
//   {"op":"pending","commit":7,…}   {"op":"thread","commit":7,…}
//   {"op":"void","commit":7}
//
// Only the last commit can be in doubt at a start (a crash between its lines and its records):
// the receiver, having loaded the journal or the store, says whether it was kept (settle).
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "receivers.hpp"
#include "velkin_contracts/ids.hpp"
#include "velkin_state_store/journal_writer.hpp"

namespace velkind {

// A delivery as the outbox records it (its pending line, without the line's end), and back
// (std::nullopt when the text is not one).
[[nodiscard]] std::string entry_of(const Delivery& delivery);
[[nodiscard]] std::optional<Delivery> delivery_of(std::string_view entry);
// A thread the same way.
[[nodiscard]] std::string entry_of(const Thread& thread);
[[nodiscard]] std::optional<Thread> thread_of(std::string_view entry);

// Where a commit's records go: the journal's position of its batch, or the store (which records
// the outbox's commits itself).
struct CommitPlace {
  std::optional<velkin_state_store::JournalPosition> journal;
  bool operator==(const CommitPlace&) const = default;
};

class Outbox {
 public:
  // Reads the outbox back (a damaged line, the last one torn by a crash say, is logged and passed
  // over); nothing is pending until settle(). Failures: "{} (os error {})".
  [[nodiscard]] static std::expected<Outbox, std::string> open(const std::string& path);
  Outbox(Outbox&& other) noexcept;
  ~Outbox();

  // The outbox's own identifier.
  [[nodiscard]] const std::string& id() const { return id_; }
  // The last commit whose lines were written but whose fate was not: its number and place.
  struct InDoubt {
    std::uint64_t commit = 0;
    CommitPlace place;
  };
  [[nodiscard]] std::optional<InDoubt> in_doubt() const { return in_doubt_; }
  // Takes what the lines read say, the commit in doubt's only if it was `kept`, and rewrites the
  // outbox with only what is still pending.
  [[nodiscard]] std::expected<void, std::string> settle(bool kept);

  // What one commit adds, appended and flushed to disk at once.
  using Additions = Told;
  // Additions that stand whatever becomes of a commit (what it told once it was kept).
  [[nodiscard]] std::expected<void, std::string> add(const Additions& additions);
  // The additions of a commit whose records go to `place` and are not written yet: they name it
  // by a new number, which is returned.
  [[nodiscard]] std::expected<std::uint64_t, std::string> add(const Additions& additions, const CommitPlace& place);
  // The commit's records were kept: its additions stand.
  void confirm(std::uint64_t commit);
  // A commit that was not kept: its additions are void, on disk (synced) and in what is pending,
  // and the threads are as they were before it (`threads`). Even when the line cannot be written,
  // what is pending is without them (the next start finds the commit absent).
  [[nodiscard]] std::expected<void, std::string> void_commit(std::uint64_t commit, Threads threads);

  // Appends an outcome (delivered, rejected, given up, shared with the store's other receivers);
  // the deliveries are no longer pending.
  void done(std::span<const Delivery> deliveries, std::string_view outcome);
  void done(const Delivery& delivery, std::string_view outcome) { done(std::span(&delivery, 1), outcome); }

  [[nodiscard]] std::vector<Delivery> pending() const;
  [[nodiscard]] std::set<velkin_contracts::ComponentId> silent() const;
  [[nodiscard]] Threads threads() const;
  // The components ever heard. Only the commit thread changes or reads them.
  [[nodiscard]] const std::set<velkin_contracts::ComponentId>& heard() const { return heard_; }
  // Takes the threads, silent components and components heard that another receiver kept, in
  // place of its own.
  [[nodiscard]] std::expected<void, std::string> adopt(Threads threads, std::set<velkin_contracts::ComponentId> silent,
                                                       std::set<velkin_contracts::ComponentId> heard);

 private:
  Outbox() = default;
  [[nodiscard]] std::expected<void, std::string> append(const std::string& lines);
  // The lines of `additions`, each naming `commit` (0: none).
  [[nodiscard]] static std::string lines_of(const Additions& additions, std::uint64_t commit);
  void take(const Additions& additions, std::uint64_t commit);
  // Replaces the file (crash-safely) with what is pending and who is silent.
  [[nodiscard]] std::expected<void, std::string> compact();

  static constexpr std::size_t kCompactAfterLines = 64;

  std::string path_;
  std::string id_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<Delivery> pending_;  // in the order queued
  std::vector<std::uint64_t> pending_commits_;  // the commit each was added with (0: none)
  std::set<velkin_contracts::ComponentId> silent_;
  std::set<velkin_contracts::ComponentId> heard_;
  Threads threads_;
  std::size_t lines_ = 0;  // in the file
  std::vector<std::string> read_;  // the lines read at the opening, until settled
  std::optional<InDoubt> in_doubt_;
  std::uint64_t last_commit_ = 0;  // the highest commit number used
  std::uint64_t open_commit_ = 0;  // added, neither confirmed nor voided: the outbox is not compacted meanwhile
  std::vector<std::uint64_t> owed_voids_;  // commits voided whose lines are not written yet
  bool cut_short_ = false;         // a failed append may have left a torn line at the end
};

}  // namespace velkind
