#include "velkin_state_store/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "velkin_state_store/crc32c.hpp"
#include "velkin_state_store/created_file.hpp"
#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/state_files.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkin_state_store {

using namespace io;

namespace {

// A file's bytes, mapped rather than copied when it is a regular file.
class FileBytes {
 public:
  static std::expected<FileBytes, std::string> open(const std::string& path, Reading reading) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    FileBytes file;
    if (reading == Reading::Mapped && S_ISREG(st.st_mode) && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (map != MAP_FAILED) {
        file.map_ = map;
        file.size_ = size;
        return file;
      }
    }
    auto rest = read_rest(fd.get(), S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
    if (!rest) return std::unexpected(std::move(rest).error());
    file.copy_ = std::move(*rest);
    return file;
  }

  FileBytes(FileBytes&& other) noexcept
      : map_(std::exchange(other.map_, nullptr)),
        size_(other.size_),
        released_(other.released_),
        populated_(other.populated_),
        copy_(std::move(other.copy_)) {}
  FileBytes& operator=(FileBytes&&) = delete;
  ~FileBytes() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }

  // Mapped pages before `offset` are given back: reading has passed them (should they be
  // looked at again, they are read from the file again). The next stretch is mapped ahead in
  // one go, which costs less than a fault per page.
  void pass(std::size_t offset) {
    if (map_ == nullptr) return;
    constexpr std::size_t kKept = std::size_t{1} << 20;
    constexpr std::size_t kAhead = std::size_t{8} << 20;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto* base = static_cast<char*>(map_);
    if (offset > kKept) {
      const std::size_t end = (offset - kKept) / page * page;
      if (end > released_) {
        ::madvise(base + released_, end - released_, MADV_DONTNEED);
        released_ = end;
      }
    }
    const std::size_t ahead_end = std::min(size_, (offset + kAhead) / page * page);
    if (ahead_end > populated_) {
      ::madvise(base + populated_, ahead_end - populated_, MADV_POPULATE_READ);
      populated_ = ahead_end;
    }
  }

  // The checksum of the bytes, read a stretch at a time; mapped pages are given back behind it.
  [[nodiscard]] Checksum checksum() {
    const std::string_view bytes = view();
    if (map_ == nullptr) return checksum_of(bytes);
    constexpr std::size_t kStretch = std::size_t{8} << 20;
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kStretch) {
      const std::size_t n = std::min(kStretch, bytes.size() - at);
      ::madvise(static_cast<char*>(map_) + at, n, MADV_WILLNEED);
      crc = crc32c(bytes.substr(at, n), crc);
      ::madvise(static_cast<char*>(map_) + at, n, MADV_DONTNEED);
    }
    populated_ = 0;
    released_ = 0;
    return Checksum{bytes.size(), crc};
  }

  [[nodiscard]] std::string_view view() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
  }

 private:
  FileBytes() = default;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
  std::size_t populated_ = 0;
  std::string copy_;
};

// Writes one piece at `offset` and hands it to the disk at once (without waiting), so that the
// fsync at the end has little left to do.
std::expected<void, std::string> write_piece(int fd, off_t offset, std::string_view piece) {
  if (auto written = write_all(fd, piece); !written) return written;
  ::sync_file_range(fd, offset, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
  return {};
}

// Pieces of text passed from the thread that makes them to the one that writes them, at most
// two waiting; their buffers go back to be filled again.
class PieceQueue {
 public:
  // Takes the piece's buffer and leaves a spare one, as large, in its place. False once the
  // writer has failed: the rest of the text is not wanted.
  bool push(std::string& piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return full_.size() < 2 || failure_; });
    if (failure_) return false;
    std::string buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    } else {
      buffer.reserve(piece.capacity());
    }
    buffer.swap(piece);
    full_.push_back(std::move(buffer));
    changed_.notify_all();
    return true;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Writes the pieces in order from `offset` until the queue is closed and empty, or a write
  // fails.
  void write_all_to(int fd, off_t offset) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !full_.empty() || closed_; });
      if (full_.empty()) return;
      std::string piece = std::move(full_.front());
      full_.pop_front();
      lock.unlock();
      auto written = write_piece(fd, offset, piece);
      offset += static_cast<off_t>(piece.size());
      lock.lock();
      spare_.push_back(std::move(piece));
      if (!written) failure_ = std::move(written).error();
      changed_.notify_all();
      if (failure_) return;
    }
  }
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> full_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  std::optional<std::string> failure_;
};

// Streams the document's text into the file. The first piece is written at once; from the
// second on (a large document), a second thread writes each piece while the next is made. That
// thread first drops the pages of `replaced` (the file the new one replaces, or -1) from the page
// cache, which the rename would otherwise do while everything waits. Should no thread be had,
// the pieces are written in turn.
std::expected<Checksum, std::string> write_document(int fd, const velkin_contracts::VigilState& state, int replaced,
                                                    bool threaded) {
  enum class Way { First, Second, InTurn, Threaded };
  Way way = threaded ? Way::First : Way::InTurn;
  Checksum checksum;
  std::expected<void, std::string> result;
  off_t offset = 0;
  PieceQueue queue;
  std::thread writer;
  [[maybe_unused]] const bool complete = velkin_contracts::write_state(state, [&](std::string& piece) {
    checksum.crc = crc32c(piece, checksum.crc);
    checksum.size += piece.size();
    switch (way) {
      case Way::First:
        way = Way::Second;
        break;
      case Way::Second:
        try {
          writer = std::thread([&queue, fd, replaced, start = offset] {
            if (replaced >= 0) ::posix_fadvise(replaced, 0, 0, POSIX_FADV_DONTNEED);
            queue.write_all_to(fd, start);
          });
          way = Way::Threaded;
          return queue.push(piece);
        } catch (const std::system_error&) {
          way = Way::InTurn;
        }
        break;
      case Way::Threaded:
        return queue.push(piece);
      case Way::InTurn:
        break;
    }
    result = write_piece(fd, offset, piece);
    offset += static_cast<off_t>(piece.size());
    return result.has_value();
  });
  if (way == Way::Threaded) {
    queue.close();
    writer.join();
    if (queue.failure()) return std::unexpected(*queue.failure());
  }
  if (!result) return std::unexpected(std::move(result).error());
  return checksum;
}

// A descriptor of the lock file; flock needs no more. The lock file is opened for writing where
// this user may, read-only where not, and created only when missing: replacing or removing it
// would let two runs hold "the" lock at once. One that root creates beside an existing state
// file takes that file's owner, group and read permissions, so that whoever may write the
// state may take the lock too; without a state file, the directory's owner.
std::expected<int, std::string> open_lock_file(const std::string& lock_path, const std::string& target) {
  auto opened = open_or_create(lock_path, directory_of(target), O_RDWR, 0666, true);
  if (!opened) return std::unexpected(std::move(opened).error());
  struct stat state {};
  if (opened->created && ::geteuid() == 0 && ::stat(target.c_str(), &state) == 0) {
    [[maybe_unused]] const int owned = ::fchown(opened->fd, state.st_uid, state.st_gid);
    [[maybe_unused]] const int moded = ::fchmod(opened->fd, state.st_mode & 0444);
  }
  return opened->fd;
}

}  // namespace

std::expected<LoadedState, std::string> load_state_and_journal(const std::string& path, Reading reading,
                                                             JournalUse use) {
  auto target = resolve_links(path);
  if (!target) return std::unexpected(std::move(target).error());
  LoadedState loaded;
  // No file is the empty document. Any other failure to look at the file is reported: taking
  // an unreadable file for an empty one would print wrong counts and let a save replace it.
  struct stat st {};
  std::optional<FileBytes> file;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno);
  } else {
    auto opened = FileBytes::open(path, reading);
    if (!opened) return std::unexpected(std::move(opened).error());
    file.emplace(std::move(*opened));
  }
  const auto checksum = [&] { return file ? file->checksum() : checksum_of({}); };
  // The journal's segments are listed before the file is read, and the file's checksum taken
  // before the parse, which then reads the bytes a last time.
  const auto segments = list_segments(*target);
  std::optional<Checksum> sum;
  if (!segments.empty() || use == JournalUse::Appending) sum = checksum();
  if (file) {
    auto state = velkin_contracts::read_state(file->view(), [&](std::size_t offset) { file->pass(offset); });
    if (!state) return std::unexpected(std::move(state).error());
    loaded.state = std::move(*state);
  }
  file.reset();
  auto journal = replay_journal(*target, segments, sum.value_or(checksum_of({})), loaded.state, use);
  if (!journal) return std::unexpected(std::move(journal).error());
  loaded.journal = std::move(*journal);
  return loaded;
}

std::expected<velkin_contracts::VigilState, std::string> load_state(const std::string& path, Reading reading) {
  auto target = resolve_links(path);
  if (!target) return std::unexpected(std::move(target).error());
  // What tells whether the file or the journal was replaced (appends to the journal's last
  // segment are not: what a reader misses of them was answered after it began).
  const auto versions = [&] {
    std::vector<std::optional<FileIdentity>> seen{identify(*target)};
    for (const SegmentFile& s : list_segments(*target)) {
      auto id = identify(s.path);
      if (id) id->size = 0, id->modified_seconds = 0, id->modified_nanoseconds = 0;
      seen.push_back(id);
    }
    return seen;
  };
  constexpr int kTries = 20;
  for (int attempt = 1;; ++attempt) {
    const auto before = versions();
    auto loaded = load_state_and_journal(path, reading, JournalUse::Reading);
    if (attempt == kTries || versions() == before) {
      if (!loaded) return std::unexpected(std::move(loaded).error());
      return std::move(loaded->state);
    }
  }
}

std::expected<InspectedJournal, std::string> inspect_journal(const std::string& path) {
  auto target = resolve_links(path);
  if (!target) return std::unexpected(std::move(target).error());
  InspectedJournal inspected{*target, {}, {}};
  struct stat st {};
  Checksum file = checksum_of({});
  if (::stat(target->c_str(), &st) == 0) {
    auto bytes = FileBytes::open(*target, Reading::Copied);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    file = bytes->checksum();
    auto state = velkin_contracts::read_state(bytes->view());
    if (!state) return std::unexpected(std::move(state).error());
    inspected.state = std::move(*state);
  } else if (errno != ENOENT) {
    return fail(errno);
  }
  auto reading = read_journal(list_segments(*target), file, inspected.state, AtFault::DropAndGoOn);
  if (!reading) return std::unexpected(std::move(reading).error());
  inspected.reading = std::move(*reading);
  return inspected;
}

std::expected<Checksum, std::string> checksum_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return checksum_of({});
    return fail(errno);
  }
  auto file = FileBytes::open(path, Reading::Mapped);
  if (!file) return std::unexpected(std::move(file).error());
  return file->checksum();
}

std::optional<FileIdentity> identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::expected<void, std::string> save_state(const std::string& path,
                                            const velkin_contracts::VigilState& state) {
  auto saved = replace_file(path, [&](int fd, int replaced) -> std::expected<void, std::string> {
    auto written = write_document(fd, state, replaced, true);
    if (!written) return std::unexpected(std::move(written).error());
    return {};
  });
  if (!saved) return saved;
  auto target = resolve_links(path);
  if (target) remove_journal(*target);
  return {};
}

std::expected<Checksum, std::string> write_state_to(int fd, const velkin_contracts::VigilState& state, int replaced,
                                                    bool threaded) {
  return write_document(fd, state, replaced, threaded);
}

std::expected<std::optional<StateLock>, std::string> StateLock::take(const std::string& path, bool wait) {
  // The empty path names no file, and no lock beside one.
  if (path.empty()) return fail(ENOENT);
  auto target = resolve_links(path);
  if (!target) return std::unexpected(std::move(target).error());
  // A file this user may not write is refused before anything happens, though the directory
  // might let a rename replace it.
  if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return fail(errno);
  auto fd = open_lock_file(*target + std::string(kLockSuffix), *target);
  if (!fd) return std::unexpected(std::move(fd).error());
  if (retrying([&] { return ::flock(*fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB); }) != 0) {
    const int error = errno;
    ::close(*fd);
    if (!wait && error == EWOULDBLOCK) return std::optional<StateLock>();
    return fail(error);
  }
  restore_interrupted_write(*target);
  remove_stale_temporaries(*target);
  return std::optional<StateLock>(StateLock(*fd));
}

std::expected<LockedState, std::string> lock_and_load(const std::string& path, Reading reading) {
  auto lock = StateLock::acquire(path);
  if (!lock) return std::unexpected(std::move(lock).error());
  // Holding the lock, the journal read is one that the save then folds in and removes.
  auto loaded = load_state_and_journal(path, reading, JournalUse::Writing);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  return LockedState{std::move(*lock), std::move(loaded->state)};
}

std::expected<StateLock, std::string> StateLock::acquire(const std::string& path) {
  auto taken = take(path, true);
  if (!taken) return std::unexpected(std::move(taken).error());
  return std::move(**taken);
}

std::expected<std::optional<StateLock>, std::string> StateLock::try_acquire(const std::string& path) {
  return take(path, false);
}

void StateLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  fd_ = -1;
}

}  // namespace velkin_state_store
