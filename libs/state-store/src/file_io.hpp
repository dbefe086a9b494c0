// Small helpers for system calls on files, shared by the state file and the file replacement.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Flushes a directory, so that the names made, renamed or removed in it survive a crash.
inline void sync_directory(const std::string& directory) {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync_retrying(dir.get());
}

// Reads what is left of a descriptor that is not mapped (a pipe, a device, or by choice). The
// buffer starts at the expected size (plus a byte to see the end), so that a regular file is
// read without a growing copy.
inline std::expected<std::string, std::string> read_rest(int fd, std::size_t expected_size) {
  std::string bytes;
  std::size_t capacity = std::max<std::size_t>(expected_size + 1, 1 << 16);
  int error = 0;
  for (;;) {
    // Grown without filling the new room first: read() fills it.
    bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      std::size_t filled = bytes.size();
      while (filled < size) {
        const ssize_t n = retrying([&] { return ::read(fd, data + filled, size - filled); });
        if (n <= 0) {
          error = n < 0 ? errno : 0;
          capacity = 0;  // done
          break;
        }
        filled += static_cast<std::size_t>(n);
      }
      return filled;
    });
    if (error != 0) return fail(error);
    if (capacity == 0) return bytes;
    capacity *= 2;
  }
}

// Everything in an open file, read from where it stands.
inline std::expected<std::string, std::string> read_whole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  return read_rest(fd, S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
}

}  // namespace velkin_state_store::io
