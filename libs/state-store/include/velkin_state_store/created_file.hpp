// Files created beside the state file (the state itself, its lock, the outbox, the instance lock)
// belong where they lie: one that root creates in a directory owned by another user (the
// service's, /var/lib/velkin) gets that directory's owner and group, so that `sudo velkinctl`
// never leaves the service a file it cannot write. The file is created anew (O_EXCL) without
// following a link, and the descriptor is given away, never a path: a directory the service may
// write must not let it redirect root's chown.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace velkin_state_store {

// A new file at `path` (O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC and `flags`), given to the
// owner of `directory` when root creates it there. The descriptor, or -1 with errno set.
[[nodiscard]] int create_new_file(const std::string& path, const std::string& directory, int flags, mode_t mode);

// The file at `path` opened with `flags` (through a link to an existing file too), or, where there
// is none, created as create_new_file does; `created` says which. Never created through a link: a
// link to a missing file is an error naming it ("PATH is a link to a missing file (os error 2)"),
// as is a file that another process keeps removing and making again meanwhile. With
// `read_only_if_denied`, a file this user may not write is opened read-only.
struct OpenedFile {
  int fd = -1;
  bool created = false;
};
[[nodiscard]] std::expected<OpenedFile, std::string> open_or_create(const std::string& path, const std::string& directory,
                                                                    int flags, mode_t mode, bool read_only_if_denied = false);

// Gives the file to the owner and group of `directory` when this process is root and the
// directory is another user's; otherwise leaves it as it is.
void give_to_directory_owner(int fd, const std::string& directory);

}  // namespace velkin_state_store
