// The bytes that end plain JSON string content: a quote, a backslash or a control character.
// The reader stops there to decode, the writer to escape.
#pragma once

#include <array>

#include "byte_lanes.hpp"

namespace brask_contracts::json {

inline constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

// Bit i set when byte i of the sixteen at `bytes` is a string stop.
inline unsigned string_stop_mask(const unsigned char* bytes) { return lanes::string_stop_mask(bytes); }

}  // namespace brask_contracts::json
