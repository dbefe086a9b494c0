/*
 * Keeps the outbox: a file of compact JSON lines, appended to and fsynced, that records pending
 * notification deliveries, per-rule threads and two sets of components, with the same state held
 * in memory. open only reads the lines and takes the last commit line as the one in doubt. settle
 * then replays the lines once the caller knows whether that commit was kept, skipping voided
 * commits, and rewrites the file through compact. After that, add, void_commit, done and adopt
 * change memory and append under mutex_; a failed commit append leaves a void owed to the next
 * append.
 */
#include "outbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/uuid.hpp"
#include "brask_contracts/json/value.hpp"
#include "brask_error/try.hpp"
#include "log.hpp"
#include "velkin_state_store/os_error.hpp"
#include "velkin_state_store/replace_file.hpp"

namespace velkind {

using brask_contracts::json::Kind;
using brask_contracts::json::Reader;
using brask_contracts::json::Value;
using velkin_contracts::ComponentId;
using velkin_contracts::RuleId;

namespace {

// The JSON writer escapes the text and supplies its surrounding quotes.
std::string quoted(std::string_view text) { return brask_contracts::json::to_compact(std::string(text)); }

std::string pending_line(const Delivery& d) { return entry_of(d) + "\n"; }

std::string component_line(std::string_view op, const ComponentId& id) {
  return "{\"op\":\"" + std::string(op) + "\",\"component\":\"" + id.to_string() + "\"}\n";
}

std::string thread_line(const Thread& t) { return entry_of(t) + "\n"; }

std::string forget_line(const RuleId& rule) { return "{\"op\":\"forget\",\"rule\":\"" + rule.to_string() + "\"}\n"; }

// A line (with its end) naming the commit it belongs to.
std::string tagged(std::string line, std::uint64_t commit) {
  // Every line built here ends in }\n, so the tag goes two characters from the end, inside the
  // object: {"op":"heard","component":"x"}\n becomes {"op":"heard","component":"x","commit":7}\n.
  // Commit 0 leaves a line untagged, and number() reads a missing key as 0, so the two read alike.
  if (commit != 0) line.insert(line.size() - 2, ",\"commit\":" + std::to_string(commit));
  return line;
}

// The journal fields are written only when the place has a journal position, and open rebuilds the
// JournalPosition only when segment is present.
std::string commit_line(std::uint64_t commit, const CommitPlace& place) {
  Value::Object line{{"op", "commit"}, {"commit", static_cast<std::int64_t>(commit)}};
  if (const auto& j = place.journal) {
    line.emplace("segment", static_cast<std::int64_t>(j->segment));
    line.emplace("offset", static_cast<std::int64_t>(j->offset));
    line.emplace("crc", static_cast<std::int64_t>(j->crc));
    line.emplace("file_size", static_cast<std::int64_t>(j->file.size));
    line.emplace("file_crc", static_cast<std::int64_t>(j->file.crc));
  }
  return brask_contracts::json::to_compact(Value(std::move(line))) + "\n";
}

std::string void_line(std::uint64_t commit) { return "{\"op\":\"void\",\"commit\":" + std::to_string(commit) + "}\n"; }

// A loosely parsed line: strings and numbers are stored by key, and only receivers, resolved and
// the raw body are pulled out apart, so one parser serves every op.
struct Line {
  std::map<std::string, std::string> texts;
  std::map<std::string, std::int64_t> numbers;
  std::vector<std::string> receivers;
  bool resolved = false;
  std::string body;
  // A missing key yields a static empty string, so a reference can still be returned; number()
  // yields 0 in the same case.
  [[nodiscard]] const std::string& text(const std::string& name) const {
    static const std::string none;
    const auto it = texts.find(name);
    return it == texts.end() ? none : it->second;
  }
  [[nodiscard]] std::int64_t number(const std::string& name) const {
    const auto it = numbers.find(name);
    return it == numbers.end() ? 0 : it->second;
  }
};

// One line of the outbox, or std::nullopt for a line that is not whole (the last one, after a crash).
std::optional<Line> parse_line(std::string_view text) {
  Reader r(text);
  Line line;
  auto read = [&]() -> std::expected<void, brask_contracts::json::Error> {
    TRY_VOID(r.begin_object());
    while (const auto key = TRY(r.next_key())) {
      const std::string name(*key);
      const Kind kind = TRY(r.peek_kind());
      // The body is copied as the raw JSON text it covers, not parsed, so entry_of can write it
      // back verbatim. Spaces or tabs before the value are trimmed off the copy.
      if (name == "body") {
        const std::size_t start = r.offset();
        TRY_VOID(r.skip_value());
        line.body = std::string(text.substr(start, r.offset() - start));
        const auto first = line.body.find_first_not_of(" \t");
        line.body = line.body.substr(first == std::string::npos ? 0 : first);
      } else if (kind == Kind::Number) {
        // strtoll cuts a fraction at the point, so 1.5 reads as 1, and it clamps an out-of-range
        // value to the int64 limits.
        line.numbers[name] = std::strtoll(std::string(TRY(r.read_number()).text).c_str(), nullptr, 10);
      } else if (kind == Kind::String) {
        line.texts[name] = std::string(TRY(r.read_string()));
      } else if (kind == Kind::Boolean) {
        // Of the lines this file writes, only thread lines carry a boolean, under resolved.
        line.resolved = TRY(r.read_bool()) && name == "resolved";
      } else if (kind == Kind::Array && name == "receivers") {
        TRY_VOID(r.begin_array());
        while (TRY(r.next_element())) line.receivers.emplace_back(TRY(r.read_string()));
      } else {
        TRY_VOID(r.skip_value());
      }
    }
    return r.finish();
  };
  // Any reader error makes the whole line unusable rather than partly read.
  if (!read()) return std::nullopt;
  return line;
}

// Missing fields come out empty or 0, matching how entry_of leaves out an empty alert and an
// absent group.
Delivery delivery_in(const Line& line) {
  return Delivery{line.text("key"),   line.text("receiver"), line.body,
                  line.number("first_at"), line.text("alert"), line.text("group"),
                  line.text("group_by"),   line.text("group_label"), line.number("due")};
}

// A thread whose rule, component or start time does not parse is dropped. quiet_since is set only
// when its key is present, so an absent value stays distinct from 0.
std::optional<Thread> thread_in(const Line& line) {
  const auto rule = RuleId::from_str(line.text("rule"));
  const auto component = ComponentId::from_str(line.text("component"));
  const auto started_at = velkin_contracts::Timestamp::from_str(line.text("started_at"));
  if (!rule || !component || !started_at) return std::nullopt;
  std::optional<std::int64_t> quiet_since;
  if (line.numbers.contains("quiet_since")) quiet_since = line.number("quiet_since");
  return Thread{*rule,
                *component,
                *started_at,
                line.text("opened_by"),
                line.text("latest_alert"),
                line.receivers,
                line.number("told_at"),
                static_cast<std::uint32_t>(line.number("notices")),
                quiet_since,
                line.resolved,
                std::nullopt};
}

}  // namespace

// Built by hand rather than through the JSON writer because body is already JSON text and goes in
// unchanged. alert appears only when non-empty, and the four group fields only when group is
// non-empty.
std::string entry_of(const Delivery& d) {
  return "{\"op\":\"pending\",\"key\":" + quoted(d.key) + ",\"receiver\":" + quoted(d.receiver) +
         ",\"first_at\":" + std::to_string(d.first_at) + (d.alert.empty() ? "" : ",\"alert\":" + quoted(d.alert)) +
         (d.group.empty() ? ""
                          : ",\"group\":" + quoted(d.group) + ",\"group_by\":" + quoted(d.group_by) +
                                ",\"group_label\":" + quoted(d.group_label) + ",\"due\":" + std::to_string(d.due)) +
         ",\"body\":" + d.body + "}";
}

std::string entry_of(const Thread& t) {
  Value::Array receivers;
  for (const auto& r : t.receivers) receivers.emplace_back(r);
  Value::Object line{{"op", "thread"},
                     {"rule", t.rule.to_string()},
                     {"component", t.component.to_string()},
                     {"started_at", t.started_at.to_rfc3339()},
                     {"opened_by", t.opened_by},
                     {"latest_alert", t.latest_alert},
                     {"receivers", std::move(receivers)},
                     {"told_at", t.told_at},
                     {"notices", static_cast<std::int64_t>(t.notices)},
                     {"resolved", t.resolved}};
  if (t.quiet_since) line.emplace("quiet_since", *t.quiet_since);
  return brask_contracts::json::to_compact(Value(std::move(line)));
}

// Turns one entry written by entry_of back into a value, or gives nullopt for a damaged line or
// one of another op.
std::optional<Delivery> delivery_of(std::string_view entry) {
  const auto line = parse_line(entry);
  if (!line || line->text("op") != "pending") return std::nullopt;
  return delivery_in(*line);
}

std::optional<Thread> thread_of(std::string_view entry) {
  const auto line = parse_line(entry);
  if (!line || line->text("op") != "thread") return std::nullopt;
  return thread_in(*line);
}

// A file that cannot be opened reads as empty, so a first start gets an outbox with no lines and a
// fresh random id.
std::expected<Outbox, std::string> Outbox::open(const std::string& path) {
  Outbox box;
  box.path_ = path;
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::size_t number = 0;
  std::set<std::uint64_t> voided;
  while (std::getline(in, text)) {
    ++number;
    if (text.empty()) continue;  // after a line that a failed append left torn
    const auto line = parse_line(text);
    if (!line) {
      // A line cut short by a crash in the middle of a write, or damaged another way.
      log(Priority::Warning, "passed over a damaged line of the outbox", {{"file", path}, {"line", std::to_string(number)}});
      continue;
    }
    const std::string& op = line->text("op");
    // Untagged lines count as 0. last_commit_ ends as the highest number seen on any line, so a
    // new commit never reuses a number already on disk.
    const auto commit = static_cast<std::uint64_t>(line->number("commit"));
    box.last_commit_ = std::max(box.last_commit_, commit);
    if (op == "outbox") {
      box.id_ = line->text("id");
    } else if (op == "void") {
      voided.insert(commit);
    } else if (op == "commit") {
      CommitPlace place;
      if (line->numbers.contains("segment")) {
        place.journal = velkin_state_store::JournalPosition{
            {static_cast<std::uint64_t>(line->number("file_size")), static_cast<std::uint32_t>(line->number("file_crc"))},
            static_cast<std::uint64_t>(line->number("segment")),
            static_cast<std::uint64_t>(line->number("offset")),
            static_cast<std::uint32_t>(line->number("crc"))};
      }
      // Each commit line replaces the one before, so only the last commit line in the file is left
      // in doubt.
      box.in_doubt_ = InDoubt{commit, std::move(place)};
    }
    // Lines are kept as text for settle, which parses them again; damaged lines were dropped above
    // and never reach it.
    box.read_.push_back(std::move(text));
  }
  // A void line comes after the commit it names, so the check waits until every line has been
  // read.
  if (box.in_doubt_ && voided.contains(box.in_doubt_->commit)) box.in_doubt_.reset();
  if (box.id_.empty()) box.id_ = brask_contracts::ids::Uuid::new_v4().to_string();
  return box;
}

// Must follow open, once the caller knows whether the in-doubt commit was kept; with kept false,
// its lines are dropped along with those of every voided commit. Pending lines are matched with
// later done lines by key and receiver, and the result replaces the file through compact.
std::expected<void, std::string> Outbox::settle(bool kept) {
  std::set<std::uint64_t> voided;
  if (in_doubt_ && !kept) voided.insert(in_doubt_->commit);
  std::map<std::pair<std::string, std::string>, std::size_t> where;  // (key, receiver) -> index in pending_
  std::vector<bool> finished;
  // A first pass gathers every void, because a void line is written after the lines it cancels and
  // the replay must skip those lines from the start.
  for (const std::string& text : read_) {
    const auto line = parse_line(text);
    if (!line) continue;
    if (line->text("op") == "void") voided.insert(static_cast<std::uint64_t>(line->number("commit")));
  }
  for (const std::string& text : read_) {
    const auto line = parse_line(text);
    if (!line || voided.contains(static_cast<std::uint64_t>(line->number("commit")))) continue;
    const std::string& op = line->text("op");
    const std::string& key = line->text("key");
    const std::string& receiver = line->text("receiver");
    if (op == "pending") {
      where[{key, receiver}] = pending_.size();
      pending_.push_back(delivery_in(*line));
      finished.push_back(false);
    } else if (op == "done") {
      if (const auto it = where.find({key, receiver}); it != where.end()) finished[it->second] = true;
    } else if (op == "thread") {
      if (auto thread = thread_in(*line)) threads_.insert_or_assign(thread->rule, std::move(*thread));
    } else if (op == "forget") {
      if (const auto rule = RuleId::from_str(line->text("rule"))) threads_.erase(*rule);
    } else if (auto id = ComponentId::from_str(line->text("component")); id && op == "silent") {
      silent_.insert(*id);
    } else if (id && op == "back") {
      silent_.erase(*id);
    } else if (id && op == "heard") {
      heard_.insert(*id);
    }
  }
  std::vector<Delivery> still;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (!finished[i]) still.push_back(std::move(pending_[i]));
  }
  pending_ = std::move(still);
  // Replayed deliveries belong to no open commit, so each gets 0 and void_commit never removes
  // them.
  pending_commits_.assign(pending_.size(), 0);
  read_.clear();
  in_doubt_.reset();
  return compact();
}

// Writes only live state, with no done, forget, back or commit lines and no commit tags, then
// moves fd_ to the new file. The old descriptor still refers to the replaced file, so appends must
// not go on through it.
std::expected<void, std::string> Outbox::compact() {
  std::string lines = "{\"op\":\"outbox\",\"id\":" + quoted(id_) + "}\n";
  for (const auto& d : pending_) lines += pending_line(d);
  for (const auto& id : silent_) lines += component_line("silent", id);
  for (const auto& id : heard_) lines += component_line("heard", id);
  for (const auto& [rule, thread] : threads_) lines += thread_line(thread);
  if (auto replaced = velkin_state_store::replace_file(path_, lines, 0640); !replaced) return replaced;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(velkin_state_store::os_error(errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  // The header line plus one per live entry; done weighs this count when deciding on the next
  // compaction.
  lines_ = 1 + pending_.size() + silent_.size() + heard_.size() + threads_.size();
  owed_voids_.clear();  // the lines they void are gone
  cut_short_ = false;
  return {};
}

// fd_ is exchanged for -1 so that the moved-from outbox's destructor does not close the descriptor
// this one now owns.
Outbox::Outbox(Outbox&& other) noexcept
    : path_(std::move(other.path_)),
      id_(std::move(other.id_)),
      fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      pending_commits_(std::move(other.pending_commits_)),
      silent_(std::move(other.silent_)),
      heard_(std::move(other.heard_)),
      threads_(std::move(other.threads_)),
      lines_(other.lines_),
      read_(std::move(other.read_)),
      in_doubt_(std::move(other.in_doubt_)),
      last_commit_(other.last_commit_) {}

Outbox::~Outbox() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Outbox::append(const std::string& lines) {
  // The voids still owed go first: no later commit's lines stand before its failed ones are void.
  std::string text = cut_short_ ? "\n" : "";  // ends a line that a failed append left torn
  for (const std::uint64_t commit : owed_voids_) text += void_line(commit);
  text += lines;
  // The size before writing is what a failure cuts the file back to. If fstat fails, a failure
  // instead leaves the file marked as torn.
  struct stat before {};
  const bool sized = ::fstat(fd_, &before) == 0;
  auto failed = [&](int error) -> std::expected<void, std::string> {
    // Cut back to what was there, so that nothing of these lines is read at the next start.
    cut_short_ = !sized || ::ftruncate(fd_, before.st_size) != 0;
    return std::unexpected(velkin_state_store::os_error(error));
  };
  std::string_view rest = text;
  // write may take only part of the text, so the loop resumes where it stopped and retries a call
  // interrupted by a signal.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The lines count as written only once fsync returns. An fsync failure is handled like a failed
  // write, cutting the lines back off.
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return failed(errno);
  }
  owed_voids_.clear();
  cut_short_ = false;
  // Counts every newline written, including the owed voids and the newline that ends a torn line.
  lines_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return {};
}

// One line per addition, tagged with commit, in the same order take applies them, so a replay in
// settle reaches the same state.
std::string Outbox::lines_of(const Additions& additions, std::uint64_t commit) {
  std::string lines;
  for (const auto& d : additions.deliveries) lines += tagged(pending_line(d), commit);
  for (const auto& id : additions.silent) lines += tagged(component_line("silent", id), commit);
  for (const auto& id : additions.back) lines += tagged(component_line("back", id), commit);
  for (const auto& id : additions.heard) lines += tagged(component_line("heard", id), commit);
  for (const auto& thread : additions.threads) lines += tagged(thread_line(thread), commit);
  for (const auto& rule : additions.forgotten) lines += tagged(forget_line(rule), commit);
  return lines;
}

// pending_commits_ runs parallel to pending_, with one commit number per delivery, which lets
// void_commit find a commit's deliveries.
void Outbox::take(const Additions& additions, std::uint64_t commit) {
  pending_.insert(pending_.end(), additions.deliveries.begin(), additions.deliveries.end());
  pending_commits_.insert(pending_commits_.end(), additions.deliveries.size(), commit);
  for (const auto& id : additions.silent) silent_.insert(id);
  for (const auto& id : additions.back) silent_.erase(id);
  heard_.insert(additions.heard.begin(), additions.heard.end());
  for (const auto& thread : additions.threads) threads_.insert_or_assign(thread.rule, thread);
  for (const auto& rule : additions.forgotten) threads_.erase(rule);
}

// Changes outside any commit are untagged, so no void can cancel them. Memory changes only after
// the lines are on disk, and with nothing to write the file is left untouched.
std::expected<void, std::string> Outbox::add(const Additions& additions) {
  const std::string lines = lines_of(additions, 0);
  if (lines.empty()) return {};
  const std::lock_guard lock(mutex_);
  if (auto appended = append(lines); !appended) return appended;
  take(additions, 0);
  return {};
}

std::expected<std::uint64_t, std::string> Outbox::add(const Additions& additions, const CommitPlace& place) {
  const std::lock_guard lock(mutex_);
  // A number is never used twice: lines of a failed attempt may have reached the disk.
  const std::uint64_t commit = ++last_commit_;
  // The commit line goes ahead of the commit's own lines, so the next open takes the last commit
  // written as the one in doubt. On failure the number is owed a void, written before any later
  // lines.
  if (auto appended = append(commit_line(commit, place) + lines_of(additions, commit)); !appended) {
    owed_voids_.push_back(commit);
    return std::unexpected(appended.error());
  }
  // open_commit_ stays set until confirm or void_commit clears it, and it holds off compaction in
  // done meanwhile.
  open_commit_ = commit;
  take(additions, commit);
  return commit;
}

void Outbox::confirm(std::uint64_t commit) {
  const std::lock_guard lock(mutex_);
  if (open_commit_ == commit) open_commit_ = 0;
}

// Undoes a commit in memory and on disk. A stable pass removes the commit's deliveries, keeping
// the others' order and commit numbers. The caller's thread set replaces the current one, and the
// void line is written at once or, failing that, with the next append.
std::expected<void, std::string> Outbox::void_commit(std::uint64_t commit, Threads threads) {
  const std::lock_guard lock(mutex_);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_commits_[i] == commit) continue;
    if (kept != i) {
      pending_[kept] = std::move(pending_[i]);
      pending_commits_[kept] = pending_commits_[i];
    }
    ++kept;
  }
  pending_.resize(kept);
  pending_commits_.resize(kept);
  threads_ = std::move(threads);
  if (open_commit_ == commit) open_commit_ = 0;
  owed_voids_.push_back(commit);  // written with the next lines, if not now
  return append("");
}

// Each delivery gets a done line, and every pending entry with the same key and receiver is
// removed from memory. A write failure is logged here, not returned.
void Outbox::done(std::span<const Delivery> deliveries, std::string_view outcome) {
  if (deliveries.empty()) return;
  const std::lock_guard lock(mutex_);
  std::string lines;
  for (const Delivery& d : deliveries) {
    lines += "{\"op\":\"done\",\"key\":" + quoted(d.key) + ",\"receiver\":" + quoted(d.receiver) +
             ",\"outcome\":" + quoted(outcome) + "}\n";
    for (std::size_t i = 0; i < pending_.size();) {
      if (pending_[i].key == d.key && pending_[i].receiver == d.receiver) {
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        pending_commits_.erase(pending_commits_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  if (auto appended = append(lines); !appended) {
    log_repeated("outbox", Priority::Error, "the outbox could not be written", {{"reason", appended.error()}});
  }
  // Rewritten with only what still matters once that is less than half of it, so that the
  // outbox stays small however long the receiver runs.
  // Never while a commit's lines stand in doubt: they would lose the commit they name.
  if (open_commit_ == 0 && lines_ >= kCompactAfterLines && 2 * (pending_.size() + silent_.size() + heard_.size() + threads_.size()) < lines_) {
    // For example, 20 pending deliveries, 3 silent, 2 heard and 5 threads make 30 live entries.
    // With 70 lines on file, 60 < 70, so the file is rewritten, provided 70 reaches
    // kCompactAfterLines.
    if (auto compacted = compact(); !compacted) {
      log_repeated("outbox", Priority::Error, "the outbox could not be compacted", {{"reason", compacted.error()}});
    }
  }
}

// Copies are taken under the lock, so callers can use them while other threads change the outbox.
std::vector<Delivery> Outbox::pending() const {
  const std::lock_guard lock(mutex_);
  return pending_;
}

std::set<ComponentId> Outbox::silent() const {
  const std::lock_guard lock(mutex_);
  return silent_;
}

Threads Outbox::threads() const {
  const std::lock_guard lock(mutex_);
  return threads_;
}

// Replaces the threads and both component sets outright and keeps the pending deliveries. The
// rewrite leaves no older line that could bring the replaced entries back at the next settle.
std::expected<void, std::string> Outbox::adopt(Threads threads, std::set<ComponentId> silent, std::set<ComponentId> heard) {
  const std::lock_guard lock(mutex_);
  threads_ = std::move(threads);
  silent_ = std::move(silent);
  heard_ = std::move(heard);
  return compact();
}

}  // namespace velkind
