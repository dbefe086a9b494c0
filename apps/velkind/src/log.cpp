/*
 * Writes log lines to standard error and throttles faults that repeat. log builds
 * "<priority>velkind: message key=value ..." and quotes values where needed. LogLimiter decides,
 * for each kind, whether a line goes out and counts the ones held back. log_repeated and
 * log_refusal join the two through a single limiter with a 10 s interval.
 */
#include "log.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace velkind {

namespace {

// A value as it stands, or in double quotes (with \" and \\) when it holds a blank, a quote, an
// equals sign or a control character.
void append_value(std::string& out, std::string_view value) {
  // An empty value is not plain, so it prints as "" and the field stays visible as key="".
  const bool plain = !value.empty() && value.find_first_of(" \"=\\") == std::string_view::npos &&
                     std::none_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';  // a line end would start a line of its own in the journal
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

void log(Priority priority, std::string_view message, const std::vector<Field>& fields) {
  std::string line = "<" + std::to_string(static_cast<int>(priority)) + ">velkind: ";
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_value(line, f.value);
  }
  line += '\n';
  // The line goes out in one write to descriptor 2. Its result is dropped, so a failed or short
  // write loses the line, or part of it, without a retry.
  [[maybe_unused]] const auto ignored = ::write(2, line.data(), line.size());
}

std::optional<std::size_t> LogLimiter::admit(const std::string& kind, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Entries are evicted only when a kind not yet known arrives and the map is full; a kind already
  // known never evicts another.
  if (seen_.size() >= most_ && !seen_.contains(kind)) {
    // Forgotten: those quiet for a whole interval, or else the one quiet longest.
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second.last >= interval_; });
    if (seen_.size() >= most_) {
      // Example with most_ 2 and an interval of 10 s: a was last logged at 0 s and b at 5 s, and c
      // arrives at 8 s. Neither is 10 s quiet, so a, the oldest, is erased.
      seen_.erase(std::min_element(seen_.begin(), seen_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
  }
  // A first sighting is logged at once with nothing held back; its entry records now as the time
  // of the last line.
  const auto [it, first] = seen_.try_emplace(kind, Seen{now, 0});
  if (first) return 0;
  Seen& seen = it->second;
  // last moves only when a line is logged, so the interval counts from the last line, not the last
  // sighting. Example with 10 s: logged at 0, seen at 3 and 7 (held_back 2), and seen at 12, which
  // logs and returns 2.
  if (now - seen.last < interval_) {
    ++seen.held_back;
    return std::nullopt;
  }
  seen.last = now;
  return std::exchange(seen.held_back, 0);
}

void log_repeated(const std::string& kind, Priority priority, std::string_view message, std::vector<Field> fields) {
  // As a function-local static, the limiter is shared by every caller and made once, on the first
  // call.
  static LogLimiter limiter(std::chrono::seconds(10));
  const auto held_back = limiter.admit(kind, LogLimiter::Clock::now());
  if (!held_back) return;
  if (*held_back > 0) fields.push_back({"suppressed", std::to_string(*held_back)});
  log(priority, message, fields);
}

void log_refusal(unsigned status, std::string_view why, const std::string& client, std::string_view component) {
  std::vector<Field> fields = {{"status", std::to_string(status)}, {"reason", std::string(why)}, {"client", client}};
  if (!component.empty()) fields.push_back({"component", std::string(component)});
  // The kind joins status, reason and client, so each client has its own limit. The component is
  // not part of the kind, so refusals that differ only in component share one limit.
  log_repeated("refused " + std::to_string(status) + " " + std::string(why) + " " + client, Priority::Warning,
               "refused a request", std::move(fields));
}

}  // namespace velkind
