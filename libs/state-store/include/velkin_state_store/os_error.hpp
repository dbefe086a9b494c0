// The text of an operating-system error: "{description} (os error {number})".
#pragma once

#include <cstring>
#include <string>

namespace velkin_state_store {

[[nodiscard]] inline std::string os_error(int number) {
  return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")";
}

}  // namespace velkin_state_store
