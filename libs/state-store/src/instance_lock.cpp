/*
 * Lets one process at a time work on a state file by holding an exclusive flock on
 * "<state>.instance", beside the state file with its links resolved. The lock lasts as long as the
 * InstanceLock that owns the descriptor. The winner writes its process id into the file, and a
 * refused process reads it back so the refusal can name the holder. Closing the descriptor in the
 * destructor releases the lock.
 */
#include "velkin_state_store/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>

#include "file_io.hpp"
#include "velkin_state_store/created_file.hpp"
#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/state_files.hpp"

namespace velkin_state_store {

using namespace io;

namespace {

// Reads the id in the form acquire writes it: "1234\n" gives 1234; an empty file, text not
// starting with digits, or a value of zero or below gives std::nullopt.
std::optional<pid_t> holder_of(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto parsed = std::from_chars(text, text + n, pid);
  if (parsed.ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::expected<InstanceLock, InstanceRefused> InstanceLock::acquire(const std::string& state_path) {
  auto refused = [](int error) { return std::unexpected(InstanceRefused{std::nullopt, os_error(error)}); };
  auto target = resolve_links(state_path);
  if (!target) return std::unexpected(InstanceRefused{std::nullopt, target.error()});
  const std::string path = *target + std::string(kInstanceSuffix);
  // Written (the holder's process id), so never through a link: one planted there would have a
  // root run truncate whatever it points to.
  auto opened = open_or_create(path, directory_of(*target), O_RDWR | O_NOFOLLOW, 0644);
  if (!opened) return std::unexpected(InstanceRefused{std::nullopt, std::move(opened).error()});
  const int fd = opened->fd;
  Fd owned(fd);
  if (retrying([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK) return refused(errno);
    const auto holder = holder_of(fd);
    return std::unexpected(InstanceRefused{holder, "another process holds " + path});
  }
  // The file is emptied and written only once the lock is held, so a refused process never touches
  // the holder's id.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return refused(errno);
  }
  // The descriptor, and with it the lock, passes to the InstanceLock; on every earlier return
  // `owned` closes it instead.
  return InstanceLock(owned.release());
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velkin_state_store
