#include "log.hpp"

#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

namespace velkind {

void log(std::string_view message) {
  const std::string line = "velkind: " + std::string(message) + "\n";
  [[maybe_unused]] const auto ignored = ::write(2, line.data(), line.size());
}

void log_first_refusal(unsigned status, std::string_view why) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::string kind = std::to_string(status) + " " + std::string(why);
  {
    const std::lock_guard lock(mutex);
    if (!seen.insert(kind).second) return;
  }
  log("refused a request: " + kind + " (further refusals of this kind are counted in /metrics)");
}

}  // namespace velkind
