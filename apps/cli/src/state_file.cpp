/*
 * Reads, replaces and locks the state document on disk. load_state reads the whole file and parses
 * it, and a path that cannot be stat'ed loads as an empty state. save_state serializes first,
 * follows symbolic links to the real file and replaces it through a new temporary file beside it,
 * which is flushed and then renamed over the target. StateLock holds an exclusive flock on the
 * resolved target's ".lock" file until it is destroyed, so paths that reach the same file through
 * links share one lock.
 */
#include "state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "os_error.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkinctl {
namespace {

// Turns an errno value into the message form that every failure in this file returns.
std::unexpected<std::string> fail(int number) { return std::unexpected(os_error(number)); }

// Closes a descriptor at the end of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // A negative descriptor (a failed open, or one already closed by close_now) is not closed again.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, reporting the error close() gives (a delayed write error, for example).
  [[nodiscard]] int close_now() {
    const int result = ::close(fd_);
    // fd_ becomes -1 whatever close returns, so the destructor never closes the descriptor a
    // second time.
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::expected<std::string, std::string> read_all(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  std::string bytes;
  // The fstat size is only a first guess; a zero or negative size starts with a one-byte buffer. A
  // 100-byte file gets 101 bytes: one read of 100, then one of 0, leaves filled at 100.
  std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::size_t filled = 0;
  bytes.resize(size + 1);  // one spare byte shows whether the file grew
  for (;;) {
    // The buffer fills only if the file grew past the spare byte; it then doubles, 101 to 202.
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The string is trimmed to the bytes actually read.
  bytes.resize(filled);
  return bytes;
}

// "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a path finally names, following symbolic links (at most 40, like the kernel).
std::expected<std::string, std::string> resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A path that does not exist or cannot be lstat'ed is returned unchanged, like a plain file,
    // so saving creates it at that path.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(errno);
    target.resize(static_cast<std::size_t>(n));
    // A relative target is resolved against the link's directory: the link "d/s" pointing to "t"
    // becomes "d/t".
    path = target.starts_with('/') ? target : directory_of(path) + "/" + target;
  }
  return fail(ELOOP);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A partial write goes on from where it stopped, and an interrupted one is retried.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Eight random bytes as 16 hex characters, followed by the process id, for the temporary file's
// name.
std::string random_suffix() {
  unsigned char bytes[8];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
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

// Writes `text` to a new file beside `target`, flushes it and renames it over `target`.
std::expected<void, std::string> replace_file(const std::string& target, std::string_view text) {
  const std::string directory = directory_of(target);
  const auto slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // "data/velkin.json" gives "data/.velkin.json.tmp-" plus the suffix. Keeping it in the target's
  // directory keeps the rename inside one file system.
  const std::string temporary = directory + "/." + name + ".tmp-" + random_suffix();

  // O_EXCL refuses a file that already exists, so an existing file is never written into.
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(errno);
  auto written = [&]() -> std::expected<void, std::string> {
    struct stat old {};
    // The new file takes the old file's permission bits. With no target yet, it keeps the mode
    // from open, 0666 less the umask.
    if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      return fail(errno);
    }
    if (auto w = write_all(fd.get(), text); !w) return w;
    // The content is flushed before the rename, so the file that replaces the target already has
    // its bytes on disk.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // An error reported by close, such as a delayed write error, fails the save before the rename.
    if (const int error = fd.close_now(); error != 0) return fail(error);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
  }();
  // On any failure the temporary file is removed and the target is left as it was.
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // Make the rename itself durable.
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure to open or sync the directory is ignored, because the file has already been
  // replaced.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

std::expected<velkin_contracts::VigilState, std::string> load_state(const std::string& path) {
  struct stat st {};
  // Any stat failure, not only a missing file, yields an empty state.
  if (::stat(path.c_str(), &st) != 0) return velkin_contracts::VigilState{};
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return velkin_contracts::read_state(*bytes);
}

std::expected<void, std::string> save_state(const std::string& path,
                                            const velkin_contracts::VigilState& state) {
  // The text is built before anything on disk is touched.
  const std::string text = velkin_contracts::write_state(state);
  // Links are followed so that the rename replaces the file they name rather than the link itself.
  auto target = resolve_links(path);
  if (!target) return std::unexpected(std::move(target).error());
  return replace_file(*target, text);
}

std::expected<StateLock, std::string> StateLock::acquire(const std::string& path) {
  auto target = resolve_links(path);
  if (!target) return std::unexpected(std::move(target).error());
  const std::string lock_path = *target + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  // The call blocks until the lock is exclusive and is retried when interrupted. Any other error
  // closes the descriptor before returning.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
  }
  // The descriptor passes to StateLock; its destructor closes it, and closing releases the lock.
  return StateLock(fd);
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace velkinctl
