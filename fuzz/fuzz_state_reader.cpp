// The state-file reader on arbitrary bytes: a document or a positioned message, nothing else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkin_contracts/state_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = velkin_contracts::read_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state && state.error().find(" at line ") == std::string::npos) std::abort();
  return 0;
}
