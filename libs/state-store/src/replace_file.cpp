#include "velkin_state_store/replace_file.hpp"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "velkin_state_store/created_file.hpp"
#include "velkin_state_store/state_files.hpp"

namespace velkin_state_store {

using namespace io;

namespace {

// The start of every temporary's name: ".NAME.tmp-". A long NAME is cut and followed by a hash
// of the whole name, so that the temporary's name stays within the file-name limit while it
// still tells this state's temporaries from those of any other.
std::string temporary_prefix(const std::string& target) {
  constexpr std::size_t kLongestKept = 200;
  const auto slash = target.rfind('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.size() > kLongestKept) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (const unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ull;
    static constexpr char kHex[] = "0123456789abcdef";
    name.resize(kLongestKept - 17);
    name += '~';
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 0x0F];
  }
  return "." + name + ".tmp-";
}

// Random hex digits and the process id. Should the random source fail, the digits stay zero:
// the process id alone keeps the name apart from any other writer's, since only the lock
// holder writes temporaries.
std::string random_suffix() {
  unsigned char bytes[8] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = retrying([&] { return ::getrandom(bytes + filled, sizeof bytes - filled, 0); });
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  out += std::to_string(::getpid());
  return out;
}

// The complete new content of a target that no rename can replace, kept until the target holds
// it: ".NAME.restore" beside it.
std::string restore_path(const std::string& target) {
  std::string prefix = temporary_prefix(target);  // ".NAME.tmp-"
  prefix.resize(prefix.size() - 5);
  return directory_of(target) + "/" + prefix + ".restore";
}

// Writes the bytes of `from` over `target` where it stands (its inode kept) and syncs it.
std::expected<void, std::string> copy_in_place(const std::string& from, const std::string& target) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(errno);
  auto bytes = read_whole(in.get());
  if (!bytes) return std::unexpected(std::move(bytes).error());
  Fd out(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (out.get() < 0) return fail(errno);
  if (auto written = write_all(out.get(), *bytes); !written) return written;
  if (::ftruncate(out.get(), static_cast<off_t>(bytes->size())) != 0) return fail(errno);
  if (const int error = fsync_retrying(out.get()); error != 0) return fail(error);
  return {};
}

// The replaced file's owner and group for its successor, where this process may give them, as
// editors do: root always; another user the group, when it belongs to that group. Whatever
// cannot be kept is left as the new file has it.
void keep_owner(int fd, const struct stat& old) {
  if (::geteuid() == 0) {
    [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
  } else if (old.st_gid != ::getegid()) {
    [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
}

// The replaced file's extended attributes for its successor, its POSIX ACL among them
// (system.posix_acl_access), as careful editors keep them: an ACL that lets a second user write
// the file must not go with a save. After the mode, which setting the ACL adjusts. An attribute
// this process may not set (security.*, say, for another user) is left out.
void keep_attributes(int fd, int old) {
  std::vector<char> names(4096);
  ssize_t length;
  while ((length = ::flistxattr(old, names.data(), names.size())) < 0 && errno == ERANGE) names.resize(names.size() * 2);
  if (length <= 0) return;
  std::vector<char> value(4096);
  for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    ssize_t size;
    while ((size = ::fgetxattr(old, name, value.data(), value.size())) < 0 && errno == ERANGE) value.resize(value.size() * 2);
    if (size >= 0) ::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(size), 0);
  }
}

}  // namespace

std::expected<std::string, std::string> resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(errno);
    if (static_cast<std::size_t>(n) == target.size()) return fail(ENAMETOOLONG);  // cut short
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? target : directory_of(path) + "/" + target;
  }
  return fail(ELOOP);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::expected<Replacement, std::string> Replacement::begin(const std::string& path, mode_t mode) {
  auto resolved = resolve_links(path);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  const std::string& target = *resolved;
  const std::string directory = directory_of(target);
  std::string temporary = directory + "/" + temporary_prefix(target) + random_suffix();

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  Replacement replacement(target, std::move(temporary), fd, -1);
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    keep_owner(fd, old);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  } else {
    give_to_directory_owner(fd, directory);
  }
  replacement.replaced_ = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (replacement.replaced_ >= 0) keep_attributes(fd, replacement.replaced_);
  return replacement;
}

Replacement::Replacement(Replacement&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      replaced_(std::exchange(other.replaced_, -1)),
      installed_(std::exchange(other.installed_, true)) {}

Replacement::~Replacement() {
  if (fd_ >= 0) ::close(fd_);
  if (replaced_ >= 0) ::close(replaced_);
  if (!installed_) ::unlink(temporary_.c_str());
}

std::expected<void, std::string> Replacement::install() {
  if (const int error = fsync_retrying(fd_); error != 0) return fail(error);
  const int error = ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  if (error != 0) return fail(error);
  if (::rename(temporary_.c_str(), target_.c_str()) == 0) {
    installed_ = true;
    sync_directory(directory_of(target_));  // makes the rename itself durable
    return {};
  }
  // A file mounted on its own (a container's bind mount) cannot be renamed over: its bytes are
  // written where it stands. The complete new content is kept aside first, so that a crash in
  // the middle of that write is mended by the next holder of the lock (restore_interrupted_write).
  if (errno != EBUSY && errno != EXDEV) return fail(errno);
  const std::string kept = restore_path(target_);
  if (::rename(temporary_.c_str(), kept.c_str()) != 0) return fail(errno);
  installed_ = true;
  sync_directory(directory_of(target_));
  if (auto copied = copy_in_place(kept, target_); !copied) return copied;  // mended at the next lock
  ::unlink(kept.c_str());
  sync_directory(directory_of(target_));
  return {};
}

std::expected<void, std::string> replace_file(const std::string& path, const ContentWriter& write, mode_t mode) {
  auto replacement = Replacement::begin(path, mode);
  if (!replacement) return std::unexpected(std::move(replacement).error());
  if (auto written = write(replacement->fd(), replacement->replaced()); !written) return written;
  return replacement->install();
}

std::expected<void, std::string> replace_file(const std::string& path, std::string_view content, mode_t mode) {
  return replace_file(path, [content](int fd, int) { return write_all(fd, content); }, mode);
}

void restore_interrupted_write(const std::string& target) {
  const std::string kept = restore_path(target);
  if (::access(kept.c_str(), F_OK) != 0) return;
  if (copy_in_place(kept, target)) {
    ::unlink(kept.c_str());
    sync_directory(directory_of(target));
  }
}

void remove_stale_temporaries(const std::string& target) {
  const std::string directory = directory_of(target);
  const std::string prefix = temporary_prefix(target);
  // Those of the journal's segments too, which salvage replaces: ".<state>.journal.<N>.tmp-".
  const std::string segments = "." + target.substr(target.rfind('/') + 1) + std::string(kJournalSuffix);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
    } else if (const auto tmp = name.find(".tmp-"); name.starts_with(segments) && tmp != std::string_view::npos) {
      name.remove_prefix(tmp + 5);
    } else {
      continue;
    }
    // One whose writer still runs is being written (a checkpoint beside the commits).
    if (name.size() > 16) {
      const std::string pid(name.substr(16));
      if (pid.find_first_not_of("0123456789") == std::string::npos && ::kill(std::stoi(pid), 0) == 0) continue;
    }
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace velkin_state_store
