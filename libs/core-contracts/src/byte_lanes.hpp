// Sixteen bytes looked at together, as masks with bit i for byte i: with SSE2 where the
// processor has it, plain loops elsewhere (arm64) or when VELKIN_PORTABLE asks for them, which
// the tests run on x86-64 too.
#pragma once

#if defined(__SSE2__) && !defined(VELKIN_PORTABLE)
#define BRASK_SSE2 1
#include <emmintrin.h>
#endif

namespace brask_contracts::lanes {

#if defined(BRASK_SSE2)
inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline unsigned bits(__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }
inline __m128i equal(__m128i chunk, char c) { return _mm_cmpeq_epi8(chunk, _mm_set1_epi8(c)); }
#else
template <class Test>
unsigned mask_of(const unsigned char* p, Test test) {
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) mask |= static_cast<unsigned>(test(p[i])) << i;
  return mask;
}
#endif

// Bytes equal to `c`.
inline unsigned equal_mask(const unsigned char* p, char c) {
#if defined(BRASK_SSE2)
  return bits(equal(load(p), c));
#else
  return mask_of(p, [c](unsigned char b) { return b == static_cast<unsigned char>(c); });
#endif
}

// Bytes of 0x80 and above.
inline unsigned high_mask(const unsigned char* p) {
#if defined(BRASK_SSE2)
  return bits(load(p));
#else
  return mask_of(p, [](unsigned char b) { return b >= 0x80; });
#endif
}

// Blanks between JSON tokens: space, line feed, tab, carriage return.
inline unsigned blank_mask(const unsigned char* p) {
#if defined(BRASK_SSE2)
  const __m128i chunk = load(p);
  return bits(_mm_or_si128(_mm_or_si128(equal(chunk, ' '), equal(chunk, '\n')),
                           _mm_or_si128(equal(chunk, '\t'), equal(chunk, '\r'))));
#else
  return mask_of(p, [](unsigned char b) { return b == ' ' || b == '\n' || b == '\t' || b == '\r'; });
#endif
}

// The bytes that end plain string content: a quote, a backslash or a control character.
inline unsigned string_stop_mask(const unsigned char* p) {
#if defined(BRASK_SSE2)
  const __m128i chunk = load(p);
  const __m128i control_max = _mm_set1_epi8(0x1F);
  return bits(_mm_or_si128(_mm_or_si128(equal(chunk, '"'), equal(chunk, '\\')),
                           _mm_cmpeq_epi8(_mm_max_epu8(chunk, control_max), control_max)));
#else
  return mask_of(p, [](unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; });
#endif
}

}  // namespace brask_contracts::lanes
