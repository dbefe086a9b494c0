// The steady clock as a count, for what threads share in an atomic.
#pragma once

#include <chrono>
#include <cstdint>

namespace velkind {

[[nodiscard]] inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace velkind
