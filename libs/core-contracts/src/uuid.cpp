/*
 * Parses, generates and formats UUIDs held as 16 bytes. parse chooses the form by length alone: 32
 * bare hex digits, 36 hyphenated, 38 braced, or 45 with the urn:uuid: prefix. It decodes with SSE2
 * lanes when BRASK_SSE2 is defined and with a scalar loop otherwise, and either decoder reports
 * only success or failure. On failure, diagnose rescans the input to name the first fault as a
 * UuidError, which message() renders. new_v4 fills the bytes from getrandom, and text() writes the
 * lowercase 8-4-4-4-12 form.
 */
#include "brask_contracts/uuid.hpp"

#include "brask_contracts/utf8.hpp"
#include "byte_lanes.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brask_contracts::ids {
namespace {

// Gives where each of the five groups starts in the 36-character hyphenated form and how many hex
// digits it holds. A hyphen comes right before every start after the first.
constexpr std::size_t kGroupStarts[5] = {0, 9, 14, 19, 24};
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Built at compile time: maps each hex digit of either case to 0-15 and every other byte to -1.
constexpr std::array<std::int8_t, 256> make_hex_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}
constexpr auto kHex = make_hex_table();

int hex_value(char c) { return kHex[static_cast<unsigned char>(c)]; }
#if defined(BRASK_SSE2)
// Sixteen hex digits to eight bytes (the low half of `out`), sixteen lanes at once; false when
// any is not a hex digit.
bool decode_sixteen(__m128i c, __m128i& out) {
  // OR with 0x20 maps 'A'-'F' onto 'a'-'f', so one range test covers both cases; digit lanes use
  // the original byte.
  const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
  // Signed compares: bytes of 0x80 and above are negative and fall in neither range.
  const __m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                         _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
  const __m128i is_letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                          _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xFFFF) return false;
  const __m128i value = _mm_or_si128(_mm_and_si128(is_digit, _mm_sub_epi8(c, _mm_set1_epi8('0'))),
                                     _mm_and_si128(is_letter, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10))));
  // Each 16-bit lane holds a byte's high digit below its low digit.
  const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0x00FF)), 4),
                                     _mm_srli_epi16(value, 8));
  // Unsigned saturation packs the sixteen 16-bit lanes, each already 0-255, into bytes. Only the
  // low eight are used, through _mm_unpacklo_epi64 in decode_digits.
  out = _mm_packus_epi16(pairs, pairs);
  return true;
}

template <class Word>
Word load(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Sixteen digits from four runs of four, as two words (no store to memory between).
__m128i gather(const char* a, const char* b, const char* c, const char* d) {
  const auto word = [](const char* low, const char* high) {
    return static_cast<long long>(std::uint64_t{load<std::uint32_t>(low)} |
                                  std::uint64_t{load<std::uint32_t>(high)} << 32);
  };
  // Each word holds its low run first and _mm_set_epi64x takes the high word first, so lane order
  // follows text order.
  return _mm_set_epi64x(word(c, d), word(a, b));
}

// Decodes the 32 hex digits of `text` (36 bytes with hyphens, or 32 without); false on a
// misplaced hyphen or a non-hex digit.
bool decode_digits(std::string_view text, bool hyphenated, Uuid::Bytes& out) {
  const char* p = text.data();
  __m128i first;
  __m128i second;
  // Without hyphens, the halves are plain 16-byte loads at 0 and 16. With hyphens, the four
  // hyphens are checked first, then the runs of four at 0, 4, 9, 14 and 19, 24, 28, 32 are
  // gathered, skipping each hyphen.
  if (!hyphenated) {
    if (!decode_sixteen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), first) ||
        !decode_sixteen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), second)) {
      return false;
    }
  } else if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-' ||
             !decode_sixteen(gather(p, p + 4, p + 9, p + 14), first) ||
             !decode_sixteen(gather(p + 19, p + 24, p + 28, p + 32), second)) {
    return false;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_unpacklo_epi64(first, second));
  return true;
}
#else
// Decodes the 32 hex digits of `text` (36 bytes with hyphens, or 32 without); false on a
// misplaced hyphen or a non-hex digit.
bool decode_digits(std::string_view text, bool hyphenated, Uuid::Bytes& out) {
  // Hyphen places are checked before any digit. The loop then steps over them, so each output byte
  // comes from two adjacent digits.
  if (hyphenated && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) ++at;
    const int high = hex_value(text[at]), low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  return true;
}
#endif

// Gives the byte width of a UTF-8 sequence from its lead byte. diagnose calls it only after the
// input has passed is_valid_utf8.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// Works out why `input` failed to parse, naming the first fault found.
UuidError diagnose(std::string_view input) {
  // Faults are checked in a fixed order: encoding, characters, hyphen count, hyphen places, then
  // last group length.
  if (!is_valid_utf8(input)) return UuidError::non_utf8();
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  // A braced or urn:uuid: body is examined on its own, and offset maps positions back to the full
  // input.
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with(kUrnPrefix)) {
    body = input.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    const std::size_t width = utf8_length(c);
    if (width > 1) {
      // Positions are 1-based within the full input, so "{x}" reports 'x' at 2. A multi-byte
      // character is reported whole.
      return UuidError::invalid_character(std::string(body.substr(i, width)), i + offset + 1);
    }
    if (c == '-') {
      // Only the first four hyphen places are stored, but every hyphen counts toward the group
      // count.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(c)) < 0) {
      return UuidError::invalid_character(std::string(1, static_cast<char>(c)), i + offset + 1);
    }
    i += width;
  }
  // A bare string without hyphens can only be of the wrong length here, since every character has
  // already proved to be a hex digit.
  if (hyphens == 0 && simple) return UuidError::invalid_length(input.size());
  // Five groups need exactly four hyphens; three hyphens report a group count of 4.
  if (hyphens != 4) return UuidError::group_count(hyphens + 1);
  for (std::size_t g = 0; g < 4; ++g) {
    // Each hyphen must sit just before the next group's start, at 8, 13, 18 and 23 of the body.
    // The found length is measured from the group's expected start.
    if (bounds[g] != kGroupStarts[g + 1] - 1) {
      return UuidError::group_length(g, kGroupLengths[g], bounds[g] - kGroupStarts[g]);
    }
  }
  // The last group runs from 24 to the end of the body and must hold 12 digits.
  const std::size_t last = body.size() - kGroupStarts[4];
  if (last != kGroupLengths[4]) return UuidError::group_length(4, kGroupLengths[4], last);
  return UuidError::other();
}

}  // namespace

std::string UuidError::message() const {
  switch (kind_) {
    case Kind::InvalidCharacter:
      return "invalid character: found `" + character_ + "` at " + std::to_string(a_);
    case Kind::GroupCount:
      return "invalid group count: expected 5, found " + std::to_string(a_);
    case Kind::GroupLength:
      return "invalid group length in group " + std::to_string(a_) + ": expected " +
             std::to_string(b_) + ", found " + std::to_string(c_);
    case Kind::InvalidLength:
      return "invalid length: found " + std::to_string(a_);
    case Kind::NonUtf8:
      return "non-UTF8 input";
    case Kind::Other:
      break;
  }
  return "failed to parse a UUID";
}

Uuid Uuid::new_v4() {
  Bytes bytes;
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so the loop continues until all 16 are set and
  // retries on EINTR.
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s (os error %d)\n",
                   std::strerror(errno), errno);
      // Any other failure ends the process at once with status 1, without running exit handlers.
      std::_Exit(1);
    }
    filled += static_cast<std::size_t>(n);
  }
  // Sets the version nibble to 4 and the top two variant bits to 10, the marks of a random UUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  Bytes bytes;
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = decode_digits(text, false, bytes);
      break;
    case 36:
      ok = decode_digits(text, true, bytes);
      break;
    case 38:
      // && short-circuits, so the body is decoded only when both braces are in place.
      ok = text.front() == '{' && text.back() == '}' && decode_digits(text.substr(1, 36), true, bytes);
      break;
    case 45:
      ok = text.starts_with(kUrnPrefix) && decode_digits(text.substr(9), true, bytes);
      break;
    default:
      break;
  }
  if (ok) return Uuid(bytes);
  return std::unexpected(diagnose(text));
}

std::array<char, Uuid::kTextLength> Uuid::text() const {
  char digits[32];
#if defined(BRASK_SSE2)
  // The 32 digits sixteen lanes at a time, then laid out in their groups.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes_.data()));
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  // The 16-bit shift pulls in bits from the neighbouring byte, and the 0x0F mask removes them,
  // leaving each byte's high nibble.
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
  const __m128i low = _mm_and_si128(bytes, low_nibble);
  auto to_hex = [](__m128i nibbles) {
    // Nibbles above 9 get an extra 'a' - '0' - 10, so 10 becomes 'a'; the output is lowercase.
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
  };
  // Interleaving high and low nibbles puts the digits of bytes 0-7, then bytes 8-15, in text
  // order.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digits), to_hex(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digits + 16), to_hex(_mm_unpackhi_epi8(high, low)));
#else
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    digits[2 * i] = kDigits[bytes_[i] >> 4];
    digits[2 * i + 1] = kDigits[bytes_[i] & 0x0F];
  }
#endif
  std::array<char, kTextLength> text;
  std::memcpy(text.data(), digits, 8);
  text[8] = '-';
  std::memcpy(text.data() + 9, digits + 8, 4);
  text[13] = '-';
  std::memcpy(text.data() + 14, digits + 12, 4);
  text[18] = '-';
  std::memcpy(text.data() + 19, digits + 16, 4);
  text[23] = '-';
  std::memcpy(text.data() + 24, digits + 20, 12);
  return text;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(kTextLength);
  append_to(out);
  return out;
}

}  // namespace brask_contracts::ids
