/*
 * Returns the length of the longest prefix of text that is well-formed UTF-8, stopping just before
 * the lead byte of the first bad sequence. Fully valid input returns its size.
 */
#include "brask_contracts/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace brask_contracts {

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // ASCII fast path, eight bytes at a time.
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07u;
    } else {
      return i;
    }
    // All n continuation bytes must fit in the input; a sequence cut off at the end stops the
    // prefix before its lead byte.
    if (i + n >= size) return i;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return i;
      cp = cp << 6 | (cc & 0x3Fu);
    }
    // Refuses overlong forms (C0 80 decodes to 0 in two bytes), values above U+10FFFF and UTF-16
    // surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return i;
    }
    i += n + 1;
  }
  return size;
}

}  // namespace brask_contracts
