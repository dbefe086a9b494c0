// Uuid: a 16-byte UUID value with a random version-4 constructor, the canonical
// lowercase hyphenated text form and a parser for the four accepted layouts:
//
//   simple      67e5504410b1426f9247bb680e5fe0c8
//   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8
//   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}
//   urn         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace brask_contracts::ids {

// Why a text is not a UUID; message() renders the fixed text of each fault.
class UuidError {
 public:
  enum class Kind { InvalidCharacter, GroupCount, GroupLength, InvalidLength, NonUtf8, Other };

  static UuidError invalid_character(std::string character, std::size_t position) {
    return UuidError(Kind::InvalidCharacter, std::move(character), position, 0, 0);
  }
  static UuidError group_count(std::size_t found) { return UuidError(Kind::GroupCount, {}, found, 0, 0); }
  static UuidError group_length(std::size_t group, std::size_t expected, std::size_t found) {
    return UuidError(Kind::GroupLength, {}, group, expected, found);
  }
  static UuidError invalid_length(std::size_t found) {
    return UuidError(Kind::InvalidLength, {}, found, 0, 0);
  }
  static UuidError non_utf8() { return UuidError(Kind::NonUtf8, {}, 0, 0, 0); }
  static UuidError other() { return UuidError(Kind::Other, {}, 0, 0, 0); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;

 private:
  UuidError(Kind kind, std::string character, std::size_t a, std::size_t b, std::size_t c)
      : kind_(kind), character_(std::move(character)), a_(a), b_(b), c_(c) {}
  Kind kind_;
  std::string character_;
  std::size_t a_, b_, c_;
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;
  static constexpr std::size_t kTextLength = 36;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID from the operating system's CSPRNG. Ends the process with
  // "could not retrieve random bytes for uuid: {}" when the random source fails.
  [[nodiscard]] static Uuid new_v4();
  [[nodiscard]] static std::expected<Uuid, UuidError> parse(std::string_view text);

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  [[nodiscard]] std::string to_string() const;
  // The 36-character canonical text.
  [[nodiscard]] std::array<char, kTextLength> text() const;
  void append_to(std::string& out) const {
    const auto chars = text();
    out.append(chars.data(), chars.size());
  }

  // Byte order, first byte first: the order of the text forms too.
  std::strong_ordering operator<=>(const Uuid& other) const {
    if (const auto c = high() <=> other.high(); c != 0) return c;
    return low() <=> other.low();
  }
  bool operator==(const Uuid& other) const { return high() == other.high() && low() == other.low(); }

 private:
  // The bytes as two big-endian 64-bit halves, so that integer order is byte order.
  [[nodiscard]] std::uint64_t high() const { return load_big_endian(0); }
  [[nodiscard]] std::uint64_t low() const { return load_big_endian(8); }
  [[nodiscard]] std::uint64_t load_big_endian(std::size_t offset) const {
    static_assert(std::endian::native == std::endian::little, "the swap below makes a little-endian load big-endian");
    std::uint64_t v;
    std::memcpy(&v, bytes_.data() + offset, 8);
    return std::byteswap(v);
  }

  Bytes bytes_{};
};

}  // namespace brask_contracts::ids
