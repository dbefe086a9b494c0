#include "velkin_state_store/journal_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "file_io.hpp"
#include "velkin_state_store/crc32c.hpp"
#include "velkin_state_store/created_file.hpp"
#include "velkin_state_store/replace_file.hpp"

namespace velkin_state_store {

using namespace io;

namespace {

// Room is made a mebibyte at a time, written as zeros: an append then only overwrites, and the
// sync that follows it has only its data to write, not the file's new size.
constexpr std::uint64_t kRoomStep = std::uint64_t{1} << 20;

int fdatasync_retrying(int fd) { return retrying([&] { return ::fdatasync(fd); }) == 0 ? 0 : errno; }

std::expected<void, std::string> write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = retrying([&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
    if (n < 0) return fail(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

JournalWriter::~JournalWriter() { close_segment(); }

void JournalWriter::close_segment() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void JournalWriter::resume(const ReplayedJournal& journal) {
  close_segment();
  file_ = journal.file;
  file_pending_ = false;
  previous_ = journal.applied.empty() ? 0 : journal.applied.back().number;
  cut_back_.reset();
  bytes_ = 0;
  oldest_ = {};
  bytes_since_cut_ = 0;
  if (!journal.applied.empty()) {
    // Counted by the segments' sizes, their room included: a journal found at a start is soon
    // folded into the file.
    cut_back_.emplace(journal.applied.back().path, journal.last_good_length);
    for (const SegmentFile& s : journal.applied) {
      struct stat st {};
      if (::stat(s.path.c_str(), &st) == 0) bytes_ += static_cast<std::uint64_t>(st.st_size);
    }
    oldest_ = std::chrono::steady_clock::now();
  }
}

std::expected<void, std::string> JournalWriter::open_segment() {
  if (cut_back_) {
    // The chain's last segment may end in an append that a crash cut short; a segment after it
    // would make that tail damage.
    Fd last(::open(cut_back_->first.c_str(), O_WRONLY | O_CLOEXEC));
    struct stat st {};
    if (last.get() >= 0 && ::fstat(last.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > cut_back_->second) {
      if (::ftruncate(last.get(), static_cast<off_t>(cut_back_->second)) != 0) return fail(errno);
      if (const int error = fdatasync_retrying(last.get()); error != 0) return fail(error);
    }
    cut_back_.reset();
  }
  const std::uint64_t number = next_segment_number(target_);
  const std::string path = segment_path(target_, number);
  Fd fd(create_new_file(path, directory_of(target_), O_WRONLY, 0600));
  if (fd.get() < 0) return fail(errno);
  // The journal holds what the state file holds: it takes the file's owner and permissions.
  struct stat state {};
  if (::stat(target_.c_str(), &state) == 0) {
    if (::geteuid() == 0) {
      [[maybe_unused]] const int owned = ::fchown(fd.get(), state.st_uid, state.st_gid);
    }
    [[maybe_unused]] const int moded = ::fchmod(fd.get(), state.st_mode & 0666);
  }
  const std::string header =
      encode_header(SegmentHeader{number, previous_, file_pending_ ? std::nullopt : std::optional(file_)});
  auto written = write_at(fd.get(), header, 0);
  if (const int error = written ? fdatasync_retrying(fd.get()) : 0; error != 0) written = fail(error);
  if (!written) {
    ::unlink(path.c_str());
    return written;
  }
  sync_directory(directory_of(target_));
  fd_ = fd.release();
  number_ = number;
  path_ = path;
  length_ = allocated_ = header.size();
  opened_pending_ = file_pending_;
  return {};
}

std::expected<void, std::string> JournalWriter::append(std::string_view records) {
  if (records.empty()) return {};
  if (fd_ < 0) {
    if (auto opened = open_segment(); !opened) return opened;
  }
  const std::string framed = frame_batch(records);
  std::expected<void, std::string> written;
  if (const std::uint64_t end = length_ + framed.size(); end > allocated_) {
    const std::uint64_t room = (end - allocated_ + kRoomStep - 1) / kRoomStep * kRoomStep;
    written = write_at(fd_, std::string(room, '\0'), allocated_);
    if (written) allocated_ += room;
  }
  if (written) written = write_at(fd_, framed, length_);
  if (written) {
    if (const int error = fdatasync_retrying(fd_); error != 0) written = fail(error);
  }
  if (!written) {
    // Cut back, so that the next append does not follow a torn batch.
    allocated_ = length_;
    if (::ftruncate(fd_, static_cast<off_t>(length_)) != 0 || fdatasync_retrying(fd_) != 0) close_segment();
    return written;
  }
  const auto now = std::chrono::steady_clock::now();
  if (bytes_ == 0) oldest_ = now;
  if (bytes_since_cut_ == 0) oldest_since_cut_ = now;
  length_ += framed.size();
  bytes_ += framed.size();
  bytes_since_cut_ += framed.size();
  return {};
}

JournalPosition JournalWriter::position_of(std::string_view records) const {
  // A new segment begins the next append when none is open; its header comes first.
  if (fd_ < 0) return JournalPosition{file_, next_segment_number(target_), kSegmentHeaderSize, crc32c(records)};
  return JournalPosition{file_, number_, length_, crc32c(records)};
}

bool JournalWriter::kept(const JournalPosition& position, const ReplayedJournal& journal) {
  if (position.file != journal.file) return true;
  const auto segment = std::find_if(journal.applied.begin(), journal.applied.end(),
                                    [&](const SegmentFile& s) { return s.number == position.segment; });
  if (segment == journal.applied.end()) return false;
  Fd fd(::open(segment->path.c_str(), O_RDONLY | O_CLOEXEC));
  char frame[kBatchFrame];
  if (fd.get() < 0 || ::pread(fd.get(), frame, sizeof frame, static_cast<off_t>(position.offset)) != sizeof frame) return false;
  const std::string_view framed(frame, sizeof frame);
  const std::uint64_t end = position.offset + kBatchFrame + get_u32(framed, 0);
  // Within what the load read whole: a batch of the last segment beyond is a torn append.
  const bool read_whole = segment->number != journal.applied.back().number || end <= journal.last_good_length;
  return read_whole && get_u32(framed, 4) == position.crc;
}

bool JournalWriter::intact() const {
  if (fd_ < 0) return true;
  struct stat mine {}, named {};
  return ::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
         mine.st_ino == named.st_ino && static_cast<std::uint64_t>(named.st_size) == allocated_;
}

std::uint64_t JournalWriter::cut() {
  if (fd_ >= 0) previous_ = number_;
  close_segment();
  file_pending_ = true;
  bytes_since_cut_ = 0;
  return previous_;
}

std::expected<void, std::string> JournalWriter::name_file(const Checksum& checkpoint) {
  file_ = checkpoint;
  file_pending_ = false;
  if (fd_ < 0 || !opened_pending_) return {};
  auto written = write_at(fd_, encode_header(SegmentHeader{number_, previous_, checkpoint}), 0);
  if (const int error = written ? fdatasync_retrying(fd_) : 0; error != 0) written = fail(error);
  if (written) opened_pending_ = false;
  return written;
}

void JournalWriter::checkpointed(std::uint64_t held) {
  bool removed = false;
  for (const SegmentFile& s : list_segments(target_)) {
    if (s.number <= held) removed = ::unlink(s.path.c_str()) == 0 || removed;
  }
  if (removed) sync_directory(directory_of(target_));
  bytes_ = bytes_since_cut_;
  oldest_ = oldest_since_cut_;
}

}  // namespace velkin_state_store
