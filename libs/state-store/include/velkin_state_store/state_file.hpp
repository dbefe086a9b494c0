// Loading and saving the state file.
//
// A load reads the file and applies its journal (journal.hpp): what every program sees is every
// change a commit answered for. A save replaces the file as replace_file does (never a torn
// file); one that holds the journal's changes is a checkpoint, after which the journal is removed. Runs that write take an exclusive lock on "<state file>.lock" before they load and keep
// it until they have saved, so that concurrent runs take turns instead of losing updates.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "velkin_contracts/state.hpp"
#include "velkin_state_store/journal.hpp"

namespace velkin_state_store {

// How a state file's bytes are read. A mapped file costs no copy and is held only a window at a
// time (the pages behind the reader are given back), but a program that shrinks it while it is
// read raises SIGBUS in the reader, which the caller must be ready for; a copied file costs a
// copy and cannot fault.
enum class Reading { Mapped, Copied };

// The document in the file with its journal applied; the empty document when there is neither.
// Without the state's lock: should the file or the journal be replaced while they are read,
// they are read again. Failures: "{} (os error {})", the reader's message or the journal's.
[[nodiscard]] std::expected<velkin_contracts::VigilState, std::string> load_state(const std::string& path,
                                                                                  Reading reading);

struct LoadedState {
  velkin_contracts::VigilState state;
  ReplayedJournal journal;
};
// The same once, with what the journal held; for a holder of the state's lock with
// JournalUse::Writing.
[[nodiscard]] std::expected<LoadedState, std::string> load_state_and_journal(const std::string& path, Reading reading,
                                                                             JournalUse use);

// What `velkin journal check` and `salvage` look at: the file's document, with its journal read
// as a load reads it but on past each fault as salvage would (read_journal).
struct InspectedJournal {
  std::string target;  // the state file, links resolved
  velkin_contracts::VigilState state;
  JournalReading reading;
};
[[nodiscard]] std::expected<InspectedJournal, std::string> inspect_journal(const std::string& path);

// The checksum of the file's bytes (of no bytes when there is no file), as a journal names it.
[[nodiscard]] std::expected<Checksum, std::string> checksum_file(const std::string& path);

// What tells one version of a file from another: a save replaces the file (a new inode), and
// an edit in place changes its size or modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  time_t modified_seconds = 0;
  long modified_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};
// std::nullopt when there is no file (or it cannot be looked at).
[[nodiscard]] std::optional<FileIdentity> identify(const std::string& path);

// Replaces the file's content crash-safely (replace_file) and then removes the journal, which the
// document holds (the caller loaded it with the journal, under the lock it still holds); a large
// document is written by a second thread while its text is made. Failure: "{} (os error {})".
[[nodiscard]] std::expected<void, std::string> save_state(const std::string& path,
                                                          const velkin_contracts::VigilState& state);

// Streams the document's text into `fd`, a new empty file, and returns the checksum of what it
// wrote. `replaced` (or -1) is the file it will replace, whose cached pages are dropped meanwhile.
// With `threaded`, a large document is written by a second thread while its text is made.
[[nodiscard]] std::expected<Checksum, std::string> write_state_to(int fd, const velkin_contracts::VigilState& state,
                                                                  int replaced, bool threaded);

// An exclusive advisory lock on the state file, held until destruction (or process death).
class StateLock {
 public:
  [[nodiscard]] static std::expected<StateLock, std::string> acquire(const std::string& path);
  // The same without waiting: std::nullopt while another process holds the lock.
  [[nodiscard]] static std::expected<std::optional<StateLock>, std::string> try_acquire(const std::string& path);
  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock() { release(); }
  // Lets the lock go before the end of the scope.
  void release();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  static std::expected<std::optional<StateLock>, std::string> take(const std::string& path, bool wait);
  int fd_;
};

// The document with its journal, under the state's lock: for a run that changes it and saves it
// (save_state) before it lets the lock go.
struct LockedState {
  StateLock lock;
  velkin_contracts::VigilState state;
};
[[nodiscard]] std::expected<LockedState, std::string> lock_and_load(const std::string& path, Reading reading);

}  // namespace velkin_state_store
