// Whatever the reader accepts, the writer writes; reading that gives the same document, and
// writing it again the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkin_contracts/state_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = velkin_contracts::read_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  const std::string text = velkin_contracts::write_state(*state);
  const auto again = velkin_contracts::read_state(text);
  if (!again) std::abort();
  if (velkin_contracts::write_state(*again) != text) std::abort();
  // The one lossy value: the upper saturation bound's fraction is dropped on reading.
  if (text.find(".999999999Z") == std::string::npos && !(*again == *state)) std::abort();
  return 0;
}
