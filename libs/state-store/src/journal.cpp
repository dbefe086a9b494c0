#include "velkin_state_store/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "file_io.hpp"
#include "velkin_state_store/crc32c.hpp"
#include "velkin_state_store/replace_file.hpp"

namespace velkin_state_store {

using namespace io;

namespace {

constexpr std::string_view kMagic = "VLKJRNL\n";
constexpr std::uint64_t kPendingFile = ~std::uint64_t{0};
constexpr std::string_view kSetAside = ".set-aside";

// "<name>.journal." for the file `target`.
std::string segment_prefix(const std::string& target) {
  const auto slash = target.rfind('/');
  return (slash == std::string::npos ? target : target.substr(slash + 1)) + ".journal.";
}

// The number in a segment's file name, and whether it is a segment still (not one set aside, or
// a damaged tail kept: "<name>.journal.<N>.<why>"); std::nullopt for any other name.
struct NameParts {
  std::uint64_t number;
  bool segment;
};
std::optional<NameParts> parse_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  const std::string_view rest(end, static_cast<std::size_t>(name.data() + name.size() - end));
  if (error != std::errc() || number == 0 || name.starts_with('0') || !(rest.empty() || rest.starts_with('.'))) {
    return std::nullopt;
  }
  return NameParts{number, rest.empty()};
}

template <class Visit>
void for_each_name(const std::string& target, Visit visit) {
  const std::string prefix = segment_prefix(target);
  DIR* dir = ::opendir(directory_of(target).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (const auto parts = parse_name(entry->d_name, prefix)) visit(*parts);
  }
  ::closedir(dir);
}

std::expected<SegmentHeader, std::string> decode_header(std::string_view bytes) {
  if (bytes.size() < kSegmentHeaderSize || !bytes.starts_with(kMagic)) return std::unexpected("not a journal segment");
  if (const std::uint32_t version = get_u32(bytes, 8); version != kJournalVersion) {
    return std::unexpected("journal version " + std::to_string(version) + " is not known");
  }
  if (get_u32(bytes, 40) != crc32c(bytes.substr(0, 40))) return std::unexpected("a damaged segment header");
  SegmentHeader header{get_u64(bytes, 12), get_u64(bytes, 20), std::nullopt};
  if (const std::uint64_t size = get_u64(bytes, 28); size != kPendingFile) header.file = Checksum{size, get_u32(bytes, 36)};
  return header;
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

}  // namespace

Checksum checksum_of(std::string_view bytes) { return Checksum{bytes.size(), crc32c(bytes)}; }

std::string encode_header(const SegmentHeader& header) {
  std::string out(kMagic);
  put_u32(out, kJournalVersion);
  put_u64(out, header.number);
  put_u64(out, header.previous);
  put_u64(out, header.file ? header.file->size : kPendingFile);
  put_u32(out, header.file ? header.file->crc : 0);
  put_u32(out, crc32c(out));
  return out;
}

std::expected<SegmentScan, std::string> scan_segment(std::string_view bytes, const RecordSink& sink) {
  auto header = decode_header(bytes);
  if (!header) return std::unexpected(std::move(header).error());
  SegmentScan scan;
  scan.header = *header;
  std::uint64_t at = kSegmentHeaderSize;
  while (at < bytes.size()) {
    const std::string_view rest = bytes.substr(at);
    if (all_zero(rest)) break;  // room made for appends to come
    // What is wrong with the batch here, if anything, and where it claims to end.
    std::string fault;
    std::size_t end = rest.size();
    if (rest.size() < kBatchFrame) {
      fault = "a batch cut short";
    } else if (const std::uint32_t length = get_u32(rest, 0); length == 0) {
      fault = "a batch of no length";
      end = kBatchFrame;
    } else if (rest.size() - kBatchFrame < length) {
      fault = "a batch cut short";
    } else {
      end = kBatchFrame + length;
      const std::string_view batch = rest.substr(kBatchFrame, length);
      if (get_u32(rest, 4) != crc32c(batch)) {
        fault = "a batch that fails its checksum";
      } else {
        std::optional<std::string> refused;
        auto read = decode_batch(batch, [&](const JournalRecord& record) {
          ++scan.records;
          auto taken = sink(record);
          if (!taken) refused = taken.error();
          return taken;
        });
        if (refused) return std::unexpected(*refused + " at offset " + std::to_string(at));
        if (!read) {
          scan.damage_offset = at;
          scan.damage = read.error();
          return scan;
        }
      }
    }
    if (!fault.empty()) {
      // An append that never finished ends the segment: nothing but zeros after it.
      if (all_zero(rest.substr(end))) {
        scan.torn_bytes = rest.size();
      } else {
        scan.damage_offset = at;
        scan.damage = fault;
      }
      return scan;
    }
    ++scan.batches;
    at += end;
    scan.good_length = at;
  }
  return scan;
}

std::optional<Damage> damage_of(const SegmentScan& scan, bool last_in_chain) {
  if (scan.damage_offset) return Damage{*scan.damage_offset, scan.damage};
  if (scan.torn_bytes != 0 && !last_in_chain) return Damage{scan.good_length, "cut short, with segments after it"};
  return std::nullopt;
}

std::string segment_path(const std::string& target, std::uint64_t number) {
  return target + ".journal." + std::to_string(number);
}

std::string set_aside_path(const std::string& segment) { return segment + std::string(kSetAside); }

std::vector<SegmentFile> list_segments(const std::string& target) {
  std::vector<SegmentFile> segments;
  for_each_name(target, [&](const NameParts& parts) {
    if (parts.segment) segments.push_back(SegmentFile{parts.number, segment_path(target, parts.number)});
  });
  std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return segments;
}

std::uint64_t next_segment_number(const std::string& target) {
  std::uint64_t highest = 0;
  for_each_name(target, [&](const NameParts& parts) { highest = std::max(highest, parts.number); });
  return highest + 1;
}

namespace {

struct ReadSegment {
  SegmentFile file;
  std::optional<SegmentHeader> header;  // std::nullopt: not a segment's header
  std::string header_error;
  std::string bytes;
};

std::expected<std::vector<ReadSegment>, std::string> read_segments(const std::vector<SegmentFile>& segments) {
  std::vector<ReadSegment> read;
  for (const SegmentFile& segment : segments) {
    Fd fd(::open(segment.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(segment.path + ": " + os_error(errno));
    auto bytes = read_whole(fd.get());
    if (!bytes) return std::unexpected(segment.path + ": " + bytes.error());
    ReadSegment r{segment, std::nullopt, "", std::move(*bytes)};
    auto header = decode_header(r.bytes);
    if (header) {
      r.header = *header;
    } else {
      r.header_error = header.error();
    }
    read.push_back(std::move(r));
  }
  return read;
}

// A header cut short is a segment whose creation a crash interrupted: nothing was answered
// from it.
bool creation_cut_short(const ReadSegment& r) {
  return !r.header && r.bytes.size() < kSegmentHeaderSize &&
         std::string_view(kMagic).starts_with(std::string_view(r.bytes).substr(0, kMagic.size()));
}

// The chain of `file`: the first segment of that file, then each that names the last as the one
// before it.
std::vector<const ReadSegment*> chain_of(const std::vector<ReadSegment>& read, const Checksum& file) {
  std::vector<const ReadSegment*> chain;
  for (const ReadSegment& r : read) {
    if (r.header && r.header->file == file) {
      chain.push_back(&r);
      break;
    }
  }
  while (!chain.empty()) {
    const auto next = std::find_if(read.begin(), read.end(), [&](const ReadSegment& r) {
      return r.header && r.header->previous == chain.back()->header->number &&
             r.header->number > chain.back()->header->number;
    });
    if (next == read.end()) break;
    chain.push_back(&*next);
  }
  return chain;
}

}  // namespace

std::expected<ReplayedJournal, std::string> replay_journal(const std::string& target,
                                                           const std::vector<SegmentFile>& segments,
                                                           const Checksum& file, velkin_contracts::VigilState& state,
                                                           JournalUse use) {
  ReplayedJournal replayed;
  replayed.file = file;
  if (segments.empty()) return replayed;
  auto read = read_segments(segments);
  if (!read) return std::unexpected(std::move(read).error());
  for (const ReadSegment& r : *read) {
    if (!r.header && !creation_cut_short(r)) return std::unexpected(r.file.path + ": " + r.header_error);
  }
  const auto chain = chain_of(*read, file);
  for (const ReadSegment& r : *read) {
    if (std::find(chain.begin(), chain.end(), &r) == chain.end()) replayed.foreign.push_back(r.file);
  }
  for (const ReadSegment* r : chain) {
    auto scan = scan_segment(r->bytes, [&](const JournalRecord& record) { return apply_record(state, record); });
    if (!scan) return std::unexpected(r->file.path + ": " + scan.error());
    if (const auto damage = damage_of(*scan, r == chain.back())) {
      return std::unexpected(r->file.path + ": damaged record at offset " + std::to_string(damage->offset) + " (" +
                             damage->what + ")");
    }
    replayed.records += scan->records;
    replayed.applied.push_back(r->file);
    replayed.last_good_length = scan->good_length;
  }
  if (use != JournalUse::Reading && !replayed.foreign.empty()) {
    for (const SegmentFile& f : replayed.foreign) ::rename(f.path.c_str(), set_aside_path(f.path).c_str());
    sync_directory(directory_of(target));
  }
  return replayed;
}

std::expected<std::vector<SegmentReport>, std::string> inspect_journal(const std::string& target, const Checksum& file) {
  auto read = read_segments(list_segments(target));
  if (!read) return std::unexpected(std::move(read).error());
  const auto chain = chain_of(*read, file);
  std::vector<SegmentReport> reports;
  for (const ReadSegment& r : *read) {
    SegmentReport report{r.file, r.bytes.size(), std::nullopt, r.header_error, false, false};
    const auto in_chain = std::find(chain.begin(), chain.end(), &r);
    report.in_chain = in_chain != chain.end();
    report.last_in_chain = report.in_chain && in_chain + 1 == chain.end();
    if (r.header) {
      auto scan = scan_segment(r.bytes, [](const JournalRecord&) -> std::expected<void, std::string> { return {}; });
      if (scan) {
        report.scan = *scan;
      } else {
        report.error = scan.error();
      }
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

std::expected<std::string, std::string> set_aside_tail(const std::string& segment, std::uint64_t offset) {
  Fd fd(::open(segment.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  auto bytes = read_whole(fd.get());
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (offset > bytes->size()) offset = bytes->size();
  const std::string kept = segment + ".damaged";
  Fd out(::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(errno);
  if (auto written = write_all(out.get(), std::string_view(*bytes).substr(offset)); !written) {
    return std::unexpected(written.error());
  }
  if (const int error = fsync_retrying(out.get()); error != 0) return fail(error);
  if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) return fail(errno);
  if (const int error = fsync_retrying(fd.get()); error != 0) return fail(error);
  sync_directory(directory_of(segment));
  return kept;
}

void remove_journal(const std::string& target) {
  const auto segments = list_segments(target);
  if (segments.empty()) return;
  for (const SegmentFile& s : segments) ::unlink(s.path.c_str());
  sync_directory(directory_of(target));
}

}  // namespace velkin_state_store
