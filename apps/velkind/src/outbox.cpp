#include "outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/json/value.hpp"
#include "brask_error/try.hpp"
#include "log.hpp"
#include "velkin_state_store/os_error.hpp"
#include "velkin_state_store/replace_file.hpp"

namespace velkind {

using brask_contracts::json::Kind;
using brask_contracts::json::Reader;
using velkin_contracts::ComponentId;

namespace {

std::string quoted(std::string_view text) { return brask_contracts::json::to_compact(std::string(text)); }

std::string pending_line(const Delivery& d) {
  return "{\"op\":\"pending\",\"key\":" + quoted(d.key) + ",\"receiver\":" + quoted(d.receiver) +
         ",\"first_at\":" + std::to_string(d.first_at) + ",\"body\":" + d.body + "}\n";
}

std::string component_line(std::string_view op, const ComponentId& id) {
  return "{\"op\":\"" + std::string(op) + "\",\"component\":\"" + id.to_string() + "\"}\n";
}

struct Line {
  std::string op, key, receiver, outcome, body, component;
  std::int64_t first_at = 0;
};

// One line of the outbox, or std::nullopt for a line that is not whole (the last one, after a crash).
std::optional<Line> parse_line(std::string_view text) {
  Reader r(text);
  Line line;
  auto read = [&]() -> std::expected<void, brask_contracts::json::Error> {
    TRY_VOID(r.begin_object());
    while (const auto key = TRY(r.next_key())) {
      const std::string name(*key);
      if (name == "body") {
        const std::size_t start = r.offset();
        TRY_VOID(r.skip_value());
        line.body = std::string(text.substr(start, r.offset() - start));
        const auto first = line.body.find_first_not_of(" \t");
        line.body = line.body.substr(first == std::string::npos ? 0 : first);
      } else if (name == "first_at") {
        line.first_at = std::strtoll(std::string(TRY(r.read_number()).text).c_str(), nullptr, 10);
      } else if (TRY(r.peek_kind()) == Kind::String) {
        std::string value(TRY(r.read_string()));
        if (name == "op") line.op = std::move(value);
        if (name == "key") line.key = std::move(value);
        if (name == "receiver") line.receiver = std::move(value);
        if (name == "outcome") line.outcome = std::move(value);
        if (name == "component") line.component = std::move(value);
      } else {
        TRY_VOID(r.skip_value());
      }
    }
    return r.finish();
  };
  if (!read()) return std::nullopt;
  return line;
}

}  // namespace

std::expected<Outbox, std::string> Outbox::open(const std::string& path) {
  Outbox box;
  box.path_ = path;
  std::ifstream in(path, std::ios::binary);
  std::map<std::pair<std::string, std::string>, std::size_t> where;  // (key, receiver) -> index in pending_
  std::vector<bool> finished;
  std::string text;
  std::size_t number = 0;
  while (std::getline(in, text)) {
    ++number;
    const auto line = parse_line(text);
    if (!line) {
      // A line cut short by a crash in the middle of a write, or damaged another way.
      log(Priority::Warning, "passed over a damaged line of the outbox", {{"file", path}, {"line", std::to_string(number)}});
      continue;
    }
    if (line->op == "pending") {
      where[{line->key, line->receiver}] = box.pending_.size();
      box.pending_.push_back(Delivery{line->key, line->receiver, line->body, line->first_at});
      finished.push_back(false);
    } else if (line->op == "done") {
      if (const auto it = where.find({line->key, line->receiver}); it != where.end()) finished[it->second] = true;
    } else if (auto id = ComponentId::from_str(line->component); id && line->op == "silent") {
      box.silent_.insert(*id);
    } else if (id && line->op == "back") {
      box.silent_.erase(*id);
    }
  }
  std::vector<Delivery> still;
  for (std::size_t i = 0; i < box.pending_.size(); ++i) {
    if (!finished[i]) still.push_back(std::move(box.pending_[i]));
  }
  box.pending_ = std::move(still);
  if (auto compacted = box.compact(); !compacted) return std::unexpected(compacted.error());
  return box;
}

std::expected<void, std::string> Outbox::compact() {
  std::string lines;
  for (const auto& d : pending_) lines += pending_line(d);
  for (const auto& id : silent_) lines += component_line("silent", id);
  if (auto replaced = velkin_state_store::replace_file(path_, lines, 0640); !replaced) return replaced;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(velkin_state_store::os_error(errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  lines_ = pending_.size() + silent_.size();
  return {};
}

Outbox::Outbox(Outbox&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      silent_(std::move(other.silent_)),
      lines_(other.lines_) {}

Outbox::~Outbox() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Outbox::append(const std::string& lines) {
  std::string_view rest = lines;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(velkin_state_store::os_error(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(velkin_state_store::os_error(errno));
  }
  return {};
}

std::expected<void, std::string> Outbox::add(const std::vector<Delivery>& deliveries,
                                             const std::vector<ComponentId>& silent,
                                             const std::vector<ComponentId>& back) {
  std::string lines;
  for (const auto& d : deliveries) lines += pending_line(d);
  for (const auto& id : silent) lines += component_line("silent", id);
  for (const auto& id : back) lines += component_line("back", id);
  if (lines.empty()) return {};
  const std::lock_guard lock(mutex_);
  if (auto appended = append(lines); !appended) return appended;
  lines_ += deliveries.size() + silent.size() + back.size();
  pending_.insert(pending_.end(), deliveries.begin(), deliveries.end());
  for (const auto& id : silent) silent_.insert(id);
  for (const auto& id : back) silent_.erase(id);
  return {};
}

void Outbox::done(const Delivery& delivery, std::string_view outcome) {
  const std::lock_guard lock(mutex_);
  const std::string line = "{\"op\":\"done\",\"key\":" + quoted(delivery.key) + ",\"receiver\":" + quoted(delivery.receiver) +
                           ",\"outcome\":" + quoted(outcome) + "}\n";
  if (auto appended = append(line); !appended) {
    log_repeated("outbox", Priority::Error, "the outbox could not be written", {{"reason", appended.error()}});
  }
  ++lines_;
  std::erase_if(pending_, [&](const Delivery& d) { return d.key == delivery.key && d.receiver == delivery.receiver; });
  // Rewritten with only what still matters once that is less than half of it, so that the
  // outbox stays small however long the receiver runs.
  if (lines_ >= kCompactAfterLines && 2 * (pending_.size() + silent_.size()) < lines_) {
    if (auto compacted = compact(); !compacted) {
      log_repeated("outbox", Priority::Error, "the outbox could not be compacted", {{"reason", compacted.error()}});
    }
  }
}

std::vector<Delivery> Outbox::pending() const {
  const std::lock_guard lock(mutex_);
  return pending_;
}

std::set<ComponentId> Outbox::silent() const {
  const std::lock_guard lock(mutex_);
  return silent_;
}

}  // namespace velkind
