#include "outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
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
using brask_contracts::json::Value;
using velkin_contracts::ComponentId;
using velkin_contracts::RuleId;

namespace {

std::string quoted(std::string_view text) { return brask_contracts::json::to_compact(std::string(text)); }

std::string pending_line(const Delivery& d) { return entry_of(d) + "\n"; }

std::string component_line(std::string_view op, const ComponentId& id) {
  return "{\"op\":\"" + std::string(op) + "\",\"component\":\"" + id.to_string() + "\"}\n";
}

std::string thread_line(const Thread& t) { return entry_of(t) + "\n"; }

std::string forget_line(const RuleId& rule) { return "{\"op\":\"forget\",\"rule\":\"" + rule.to_string() + "\"}\n"; }

struct Line {
  std::map<std::string, std::string> texts;
  std::map<std::string, std::int64_t> numbers;
  std::vector<std::string> receivers;
  bool resolved = false;
  std::string body;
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
      if (name == "body") {
        const std::size_t start = r.offset();
        TRY_VOID(r.skip_value());
        line.body = std::string(text.substr(start, r.offset() - start));
        const auto first = line.body.find_first_not_of(" \t");
        line.body = line.body.substr(first == std::string::npos ? 0 : first);
      } else if (kind == Kind::Number) {
        line.numbers[name] = std::strtoll(std::string(TRY(r.read_number()).text).c_str(), nullptr, 10);
      } else if (kind == Kind::String) {
        line.texts[name] = std::string(TRY(r.read_string()));
      } else if (kind == Kind::Boolean) {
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
  if (!read()) return std::nullopt;
  return line;
}

Delivery delivery_in(const Line& line) {
  return Delivery{line.text("key"),   line.text("receiver"), line.body,
                  line.number("first_at"), line.text("alert"), line.text("group"),
                  line.text("group_by"),   line.text("group_label"), line.number("due")};
}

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
                line.resolved};
}

}  // namespace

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

void Outbox::Additions::append(Additions&& later) {
  const auto move_to_end = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  move_to_end(deliveries, later.deliveries);
  move_to_end(silent, later.silent);
  move_to_end(back, later.back);
  move_to_end(threads, later.threads);
  move_to_end(forgotten, later.forgotten);
}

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
    const std::string& op = line->text("op");
    const std::string& key = line->text("key");
    const std::string& receiver = line->text("receiver");
    if (op == "pending") {
      where[{key, receiver}] = box.pending_.size();
      box.pending_.push_back(delivery_in(*line));
      finished.push_back(false);
    } else if (op == "done") {
      if (const auto it = where.find({key, receiver}); it != where.end()) finished[it->second] = true;
    } else if (op == "thread") {
      if (auto thread = thread_in(*line)) box.threads_.insert_or_assign(thread->rule, std::move(*thread));
    } else if (op == "forget") {
      if (const auto rule = RuleId::from_str(line->text("rule"))) box.threads_.erase(*rule);
    } else if (auto id = ComponentId::from_str(line->text("component")); id && op == "silent") {
      box.silent_.insert(*id);
    } else if (id && op == "back") {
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
  for (const auto& [rule, thread] : threads_) lines += thread_line(thread);
  if (auto replaced = velkin_state_store::replace_file(path_, lines, 0640); !replaced) return replaced;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(velkin_state_store::os_error(errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  lines_ = pending_.size() + silent_.size() + threads_.size();
  return {};
}

Outbox::Outbox(Outbox&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      silent_(std::move(other.silent_)),
      threads_(std::move(other.threads_)),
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

std::expected<void, std::string> Outbox::add(const Additions& additions) {
  std::string lines;
  for (const auto& d : additions.deliveries) lines += pending_line(d);
  for (const auto& id : additions.silent) lines += component_line("silent", id);
  for (const auto& id : additions.back) lines += component_line("back", id);
  for (const auto& thread : additions.threads) lines += thread_line(thread);
  for (const auto& rule : additions.forgotten) lines += forget_line(rule);
  if (lines.empty()) return {};
  const std::lock_guard lock(mutex_);
  if (auto appended = append(lines); !appended) return appended;
  lines_ += static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  pending_.insert(pending_.end(), additions.deliveries.begin(), additions.deliveries.end());
  for (const auto& id : additions.silent) silent_.insert(id);
  for (const auto& id : additions.back) silent_.erase(id);
  for (const auto& thread : additions.threads) threads_.insert_or_assign(thread.rule, thread);
  for (const auto& rule : additions.forgotten) threads_.erase(rule);
  return {};
}

void Outbox::done(std::span<const Delivery> deliveries, std::string_view outcome) {
  if (deliveries.empty()) return;
  const std::lock_guard lock(mutex_);
  std::string lines;
  for (const Delivery& d : deliveries) {
    lines += "{\"op\":\"done\",\"key\":" + quoted(d.key) + ",\"receiver\":" + quoted(d.receiver) +
             ",\"outcome\":" + quoted(outcome) + "}\n";
    std::erase_if(pending_, [&](const Delivery& p) { return p.key == d.key && p.receiver == d.receiver; });
  }
  if (auto appended = append(lines); !appended) {
    log_repeated("outbox", Priority::Error, "the outbox could not be written", {{"reason", appended.error()}});
  }
  lines_ += deliveries.size();
  // Rewritten with only what still matters once that is less than half of it, so that the
  // outbox stays small however long the receiver runs.
  if (lines_ >= kCompactAfterLines && 2 * (pending_.size() + silent_.size() + threads_.size()) < lines_) {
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

Threads Outbox::threads() const {
  const std::lock_guard lock(mutex_);
  return threads_;
}

void Outbox::restore(Threads threads) {
  const std::lock_guard lock(mutex_);
  threads_ = std::move(threads);
}

std::expected<void, std::string> Outbox::adopt(Threads threads, std::set<ComponentId> silent) {
  const std::lock_guard lock(mutex_);
  threads_ = std::move(threads);
  silent_ = std::move(silent);
  return compact();
}

}  // namespace velkind
