// velkind's log on standard error: one line per event worth knowing, with the syslog priority
// that journald reads at the start ("<3>" error, "<4>" warning, "<6>" information) and
// key=value fields that `journalctl -g` finds:
//
//   <4>velkind: refused a request status=401 reason="missing or wrong token" client=127.0.0.1
//
// A fault that may repeat (a failing commit, refusals of one kind) is logged at most once per
// interval, and its next line says how many were held back meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkind {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

struct Field {
  std::string_view key;
  std::string value;
};

void log(Priority priority, std::string_view message, const std::vector<Field>& fields = {});

// How often a repeated fault of one kind is logged. It remembers at most `kinds` kinds: past that,
// those not seen for longest are forgotten (and logged again when seen again).
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogLimiter(Clock::duration interval, std::size_t kinds = 4096) : interval_(interval), most_(kinds) {}
  // Whether a fault of `kind` seen at `now` is logged, and then how many were held back since
  // the last line; std::nullopt when it is only counted.
  [[nodiscard]] std::optional<std::size_t> admit(const std::string& kind, Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point last;
    std::size_t held_back = 0;
  };
  const Clock::duration interval_;
  const std::size_t most_;
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;
};

// log(), at most once per 10 s for each `kind` ("suppressed=N" added when some were held back).
void log_repeated(const std::string& kind, Priority priority, std::string_view message, std::vector<Field> fields = {});

// A request refused, logged with that limit for each kind and client, so that every client
// refused shows in the log within the interval.
void log_refusal(unsigned status, std::string_view why, const std::string& client, std::string_view component = {});

}  // namespace velkind
