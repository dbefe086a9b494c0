#include "velkin_state_store/created_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velkin_state_store/os_error.hpp"

namespace velkin_state_store {

void give_to_directory_owner(int fd, const std::string& directory) {
  if (::geteuid() != 0) return;
  struct stat dir {};
  if (::stat(directory.c_str(), &dir) != 0 || dir.st_uid == 0) return;
  [[maybe_unused]] const int ignored = ::fchown(fd, dir.st_uid, dir.st_gid);
}

int create_new_file(const std::string& path, const std::string& directory, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) give_to_directory_owner(fd, directory);
  return fd;
}

std::expected<OpenedFile, std::string> open_or_create(const std::string& path, const std::string& directory,
                                                     int flags, mode_t mode, bool read_only_if_denied) {
  // Opening and creating race with another process that removes the file and makes it again;
  // a few rounds of that are a race, more a fault.
  constexpr int kRounds = 64;
  for (int round = 0; round < kRounds; ++round) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 && read_only_if_denied && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      fd = ::open(path.c_str(), (flags & ~O_ACCMODE) | O_RDONLY | O_CLOEXEC);
    }
    if (fd >= 0) return OpenedFile{fd, false};
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    fd = create_new_file(path, directory, flags, mode);
    if (fd >= 0) return OpenedFile{fd, true};
    if (errno != EEXIST) return std::unexpected(os_error(errno));
    // Something is there that opening did not find: a link to a missing file, or a file that was
    // made meanwhile.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode) && ::stat(path.c_str(), &entry) != 0 &&
        errno == ENOENT) {
      return std::unexpected(path + " is a link to a missing file (os error " + std::to_string(ENOENT) + ")");
    }
  }
  return std::unexpected(path + " was removed and made again while it was opened, " + std::to_string(kRounds) +
                         " times (os error " + std::to_string(EEXIST) + ")");
}

}  // namespace velkin_state_store
