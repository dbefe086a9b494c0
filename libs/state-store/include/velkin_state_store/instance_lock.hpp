// One receiver per state file: an exclusive lock on "<state file>.instance", held for the life of
// the process that takes it (the kernel lets it go when the process dies). The file holds the
// holder's process id, for the message of the one refused; like the state's lock it stays
// behind and is never replaced.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace velkin_state_store {

struct InstanceRefused {
  std::optional<pid_t> holder;  // the process that holds the lock, where it can be read
  std::string message;          // "{} (os error {})", or why the lock is held
};

class InstanceLock {
 public:
  [[nodiscard]] static std::expected<InstanceLock, InstanceRefused> acquire(const std::string& state_path);
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velkin_state_store
