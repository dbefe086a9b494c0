// Loading and saving the state file.
//
// A save replaces the file as replace_file does: never a torn file. Runs that write take an exclusive lock on "<state file>.lock" before they load and keep
// it until they have saved, so that concurrent runs take turns instead of losing updates.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "velkin_contracts/state.hpp"

namespace velkin_state_store {

// How a state file's bytes are read. A mapped file costs no copy and is held only a window at a
// time (the pages behind the reader are given back), but a program that shrinks it while it is
// read raises SIGBUS in the reader, which the caller must be ready for; a copied file costs a
// copy and cannot fault.
enum class Reading { Mapped, Copied };

// The document in the file; the empty document when there is no file. Failures: "{} (os error {})" or the reader's message.
[[nodiscard]] std::expected<velkin_contracts::VigilState, std::string> load_state(const std::string& path,
                                                                                  Reading reading);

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

// Replaces the file's content crash-safely (replace_file); a large document is written by a second
// thread while its text is made. Failure: "{} (os error {})".
[[nodiscard]] std::expected<void, std::string> save_state(const std::string& path,
                                                          const velkin_contracts::VigilState& state);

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

}  // namespace velkin_state_store
