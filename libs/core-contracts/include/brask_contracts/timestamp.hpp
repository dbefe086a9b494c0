// Timestamp: a UTC instant between -9999-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z,
// in practice at whole-second precision, written as RFC 3339 text ("2024-05-01T10:00:00Z").
//
//   auto t = Timestamp::from_str("2024-05-01T12:30:00+02:00");  // 10:30:00Z
//   t->saturating_add_seconds(60).to_rfc3339();                  // "2024-05-01T10:31:00Z"
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "brask_error/core_error.hpp"

namespace brask_contracts::time {

class Timestamp {
 public:
  // Seconds since the Unix epoch of the first and last representable seconds.
  static constexpr std::int64_t kMinUnixSeconds = -377705116800;  // -9999-01-01T00:00:00Z
  static constexpr std::int64_t kMaxUnixSeconds = 253402300799;   // 9999-12-31T23:59:59Z
  // Seconds since the Unix epoch of 0000-01-01T00:00:00Z, the first instant RFC 3339 can write.
  static constexpr std::int64_t kFirstRfc3339Second = -62167219200;

  constexpr Timestamp() = default;  // the Unix epoch

  // The current instant, truncated to the whole second that contains it.
  [[nodiscard]] static Timestamp now();
  // The whole second `seconds` after the epoch, clamped to the representable range.
  [[nodiscard]] static Timestamp from_unix_seconds(std::int64_t seconds);
  // Parses RFC 3339 text; a fraction is dropped and the offset converted to UTC.
  [[nodiscard]] static std::expected<Timestamp, brask_error::CoreError> from_str(std::string_view text);

  [[nodiscard]] std::string to_rfc3339() const;
  void append_rfc3339(std::string& out) const;
  // The same text into `out`, which has room for kLongestText bytes; returns its length.
  static constexpr std::size_t kLongestText = 32;
  std::size_t format_rfc3339(char* out) const;
  // Whether to_rfc3339 gives RFC 3339 text, rather than the decimal fallback used before year 0000.
  [[nodiscard]] bool has_rfc3339_form() const { return seconds_ >= kFirstRfc3339Second; }

  [[nodiscard]] std::int64_t unix_seconds() const { return seconds_; }
  [[nodiscard]] std::uint32_t nanosecond() const { return nanos_; }
  [[nodiscard]] Timestamp saturating_add_seconds(std::int64_t seconds) const;
  [[nodiscard]] bool is_after(const Timestamp& other) const { return *this > other; }
  [[nodiscard]] bool is_before(const Timestamp& other) const { return *this < other; }

  auto operator<=>(const Timestamp&) const = default;

 private:
  constexpr Timestamp(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// a - b in whole seconds, saturated to the int64 range (no overflow whatever the inputs).
[[nodiscard]] std::int64_t seconds_between(const Timestamp& a, const Timestamp& b);

}  // namespace brask_contracts::time
