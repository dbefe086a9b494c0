// Small helpers for system calls on files, shared by the state file and the file replacement.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "velkin_state_store/os_error.hpp"

namespace velkin_state_store::io {

inline std::unexpected<std::string> fail(int number) { return std::unexpected(os_error(number)); }

// Calls `call` again for as long as a signal interrupts it (it fails with EINTR).
template <class Call>
auto retrying(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Closes a descriptor at the end of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, reporting the error close() gives (a delayed write error, for example).
  [[nodiscard]] int close_now() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  // Hands the descriptor over: no longer closed here.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

inline std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retrying([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return fail(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// fsync, retried when a signal interrupts it; 0 or the error number.
inline int fsync_retrying(int fd) { return retrying([&] { return ::fsync(fd); }) == 0 ? 0 : errno; }

}  // namespace velkin_state_store::io
