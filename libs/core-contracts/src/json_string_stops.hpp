// The bytes that end plain JSON string content: a quote, a backslash or a control character.
// The reader stops there to decode, the writer to escape.
#pragma once

#include <emmintrin.h>

#include <array>

namespace brask_contracts::json {

inline constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

// Bit i set when byte i of the sixteen at `bytes` is a string stop.
inline unsigned string_stop_mask(const unsigned char* bytes) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i stops = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(chunk, control_max), control_max));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

}  // namespace brask_contracts::json
