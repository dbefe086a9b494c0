/*
 * Computes CRC-32C (Castagnoli) checksums, continuing from a finished checksum passed in. On
 * x86-64 it uses the SSE4.2 crc32 instruction when the processor has it. Otherwise, or whenever
 * VELKIN_PORTABLE is defined, it uses boost's table-driven CRC. Both paths take and return the
 * complemented checksum, so either can continue the other's result.
 */
#include "velkin_state_store/crc32c.hpp"

#include <bit>
#include <boost/crc.hpp>
#include <cstring>

#if defined(__x86_64__) && !defined(VELKIN_PORTABLE)
#include <nmmintrin.h>
#endif

namespace velkin_state_store {

namespace {

using Castagnoli = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

// Reverses the bit order of a 32-bit word: 1 becomes 0x80000000.
std::uint32_t reversed(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < 32; ++i, x >>= 1) r = (r << 1) | (x & 1);
  return r;
}

#if defined(__x86_64__) && !defined(VELKIN_PORTABLE)
// Folds eight bytes per instruction, then the rest one byte at a time; complementing on the way in
// and out lets a finished checksum be continued.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::string_view bytes, std::uint32_t crc) {
  std::uint64_t c = ~crc;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);  // the instruction reads little-endian words, as x86 stores them
    c = _mm_crc32_u64(c, word);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, static_cast<unsigned char>(*p));
  return ~c32;
}
#endif

}  // namespace

std::uint32_t crc32c_portable(std::string_view bytes, std::uint32_t crc) {
  // The register holds the reflected complement of the checksum so far.
  Castagnoli c(reversed(~crc));
  c.process_bytes(bytes.data(), bytes.size());
  return c.checksum();
}

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
#if defined(__x86_64__) && !defined(VELKIN_PORTABLE)
  // Tested once, on the first call, and reused after that.
  static const bool kHasInstruction = __builtin_cpu_supports("sse4.2");
  if (kHasInstruction) return crc32c_sse42(bytes, crc);
#endif
  return crc32c_portable(bytes, crc);
}

}  // namespace velkin_state_store
