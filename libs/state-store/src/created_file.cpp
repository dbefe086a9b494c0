#include "velkin_state_store/created_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace velkin_state_store
