/*
 * Converts between Timestamp and RFC 3339 text. from_str reads the exact "YYYY-MM-DDTHH:MM:SSZ"
 * form at fixed offsets and hands everything else, including every malformed input, to
 * Rfc3339Parser. The parser scans byte by byte, checks all syntax before any range and names the
 * failing component in its error. Formatting splits the stored seconds into a day number and a
 * second of the day, writes the fields right to left with put_padded and adds a trimmed fraction.
 * from_unix_seconds and saturating_add_seconds clamp to kMinUnixSeconds..kMaxUnixSeconds.
 */
#include "brask_contracts/timestamp.hpp"

#include "brask_contracts/debug_quoted.hpp"

#include <charconv>
#include <cstring>
#include <chrono>
#include <limits>

namespace brask_contracts::time {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kMaxNanos = 999'999'999;

// Rounds toward negative infinity, unlike C++'s truncating /. For example, floor_div(-1, 86400) is
// -1, so one second before the epoch falls on day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Counts days from 1970-01-01 on std::chrono's proleptic Gregorian calendar; the count is negative
// before the epoch.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  return sys_days{year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}}
      .time_since_epoch()
      .count();
}

// Gives the number of days in month m of year y, with leap years counted (29 for February 2024).
unsigned last_day_of_month(int y, unsigned m) {
  return static_cast<unsigned>(
      std::chrono::year_month_day_last{std::chrono::year{y},
                                       std::chrono::month_day_last{std::chrono::month{m}}}
          .day());
}

// Reads one RFC 3339 string in a single pass. pos_ moves only when a digit run or a literal
// matches, and every error quotes the whole input.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : text_(text) {}

  std::expected<Timestamp, brask_error::CoreError> parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int offset_hour = 0, offset_minute = 0, offset_sign = 1;
    if (!digits(4, year)) return component("year");
    if (!literal('-')) return literal_error();
    // Each field must have exactly its digit count, so "2024-6-01" fails at month. A zero month is
    // reported as unparsable, not as out of range.
    if (!digits(2, month) || month == 0) return component("month");
    if (!literal('-')) return literal_error();
    if (!digits(2, day)) return component("day");
    if (pos_ >= text_.size()) return component("separator");
    ++pos_;  // any single byte separates date and time
    if (!digits(2, hour)) return component("hour");
    if (!literal(':')) return literal_error();
    if (!digits(2, minute)) return component("minute");
    if (!literal(':')) return literal_error();
    if (!digits(2, second)) return component("second");
    if (literal('.')) {
      if (!is_digit()) return component("subsecond");
      while (is_digit()) ++pos_;  // the fraction is dropped
    }
    // The offset is required. A missing offset and an unknown sign byte both report as "offset
    // hour".
    if (pos_ >= text_.size()) return component("offset hour");
    const char sign = text_[pos_];
    if (sign == 'Z' || sign == 'z') {
      ++pos_;
    } else if (sign == '+' || sign == '-') {
      ++pos_;
      offset_sign = sign == '-' ? -1 : 1;
      // Offset hours above 23 fail here as a parse fault. Offset minutes above 59 are caught later
      // as out of range.
      if (!digits(2, offset_hour) || offset_hour > 23) return component("offset hour");
      if (!literal(':')) return literal_error();
      if (!digits(2, offset_minute)) return component("offset minute");
    } else {
      return component("offset hour");
    }
    if (pos_ != text_.size()) {
      return fail("unexpected trailing characters; the end of input was expected");
    }
    // Range checks run only once the syntax is complete. The day is checked against the real month
    // length, so 2023-02-29 fails and 2024-02-29 passes.
    if (month > 12) return out_of_range("month");
    if (day == 0 || static_cast<unsigned>(day) > last_day_of_month(year, static_cast<unsigned>(month))) {
      return out_of_range("day");
    }
    if (hour > 23) return out_of_range("hour");
    if (minute > 59) return out_of_range("minute");
    if (second > 60) return out_of_range("second");
    if (offset_minute > 59) return out_of_range("offset minute");

    // A :60 second is computed as :59 and kept only if that instant is the last second of a UTC
    // month. For example, 2016-12-31T23:59:60Z and 2017-01-01T00:59:60+01:00 both become
    // 2016-12-31T23:59:59Z and pass.
    const bool leap = second == 60;
    const std::int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                                   kSecondsPerDay +
                               hour * 3600 + minute * 60 + (leap ? 59 : second);
    const std::int64_t utc = local - offset_sign * (offset_hour * 3600 + offset_minute * 60);
    if (leap && !is_last_second_of_month(utc)) return out_of_range("second");
    // Only the upper bound is refused here; a value below kMinUnixSeconds is clamped by
    // from_unix_seconds.
    if (utc > Timestamp::kMaxUnixSeconds) return out_of_range("year");
    return Timestamp::from_unix_seconds(utc);
  }

 private:
  // True when utc + 1 lands exactly on a midnight that is the first of a month; floor_div keeps
  // this correct before the epoch.
  static bool is_last_second_of_month(std::int64_t utc) {
    if (floor_div(utc + 1, kSecondsPerDay) * kSecondsPerDay != utc + 1) return false;
    const year_month_day next{sys_days{days{floor_div(utc + 1, kSecondsPerDay)}}};
    return static_cast<unsigned>(next.day()) == 1;
  }

  bool is_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // Reads exactly count decimal digits into out. On failure, neither pos_ nor out changes.
  bool digits(std::size_t count, int& out) {
    if (text_.size() - pos_ < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::unexpected<brask_error::CoreError> fail(std::string description) const {
    return std::unexpected(brask_error::CoreError::validation(
        "invalid RFC 3339 timestamp " + debug_quoted(text_) + ": " + description));
  }
  std::unexpected<brask_error::CoreError> component(const char* name) const {
    return fail(std::string("the '") + name + "' component could not be parsed");
  }
  std::unexpected<brask_error::CoreError> out_of_range(const char* name) const {
    return fail(std::string(name) + " was not in range");
  }
  std::unexpected<brask_error::CoreError> literal_error() const {
    return fail("a character literal was not valid");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Writes `value` as exactly `width` decimal digits ending before `end`; returns the start.
char* put_padded(char* end, unsigned value, int width) {
  // Writes only the low width digits, padded with leading zeros; value 7 with width 2 gives "07".
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

}  // namespace

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Floors rather than truncates, so a clock before the epoch still rounds down. The sub-second
  // part is dropped.
  return from_unix_seconds(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

Timestamp Timestamp::from_unix_seconds(std::int64_t seconds) {
  // Out-of-range input clamps instead of failing. The top clamp carries kMaxNanos, so it remains
  // the latest instant that can be represented.
  if (seconds < kMinUnixSeconds) return Timestamp(kMinUnixSeconds, 0);
  if (seconds > kMaxUnixSeconds) return Timestamp(kMaxUnixSeconds, kMaxNanos);
  return Timestamp(seconds, 0);
}

std::expected<Timestamp, brask_error::CoreError> Timestamp::from_str(std::string_view text) {
  // The form this system writes, "YYYY-MM-DDTHH:MM:SSZ", read at fixed places; anything else,
  // and every fault, goes through the parser, which names it.
  if (text.size() == 20 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
      text[16] == ':' && text[19] == 'Z') {
    // Unsigned subtraction makes any byte below '0' wrap to a large value, so one "> 9" test
    // catches bytes on both sides of the digit range.
    const auto digit = [&](std::size_t at) { return static_cast<unsigned>(text[at]) - '0'; };
    constexpr std::size_t kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    unsigned faults = 0;
    for (const std::size_t at : kDigits) faults |= digit(at) > 9;
    if (faults == 0) {
      const int year = static_cast<int>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
      const unsigned month = digit(5) * 10 + digit(6);
      const unsigned day = digit(8) * 10 + digit(9);
      const unsigned hour = digit(11) * 10 + digit(12);
      const unsigned minute = digit(14) * 10 + digit(15);
      const unsigned second = digit(17) * 10 + digit(18);
      // day <= 28 holds for every month and skips the calendar lookup. A second of 60, or any bad
      // field, falls through to the parser, which accepts the leap second or names the fault.
      if (month >= 1 && month <= 12 && day >= 1 && (day <= 28 || day <= last_day_of_month(year, month)) &&
          hour <= 23 && minute <= 59 && second <= 59) {
        // This path does not clamp; 1970-01-02T00:00:01Z yields 86401.
        return Timestamp(days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second, 0);
      }
    }
  }
  return Rfc3339Parser(text).parse();
}

void Timestamp::append_rfc3339(std::string& out) const {
  char text[kLongestText];
  out.append(text, format_rfc3339(text));
}

std::size_t Timestamp::format_rfc3339(char* text) const {
  // When has_rfc3339_form() is false, the text is the bare decimal count of seconds.
  if (!has_rfc3339_form()) return static_cast<std::size_t>(std::to_chars(text, text + kLongestText, seconds_).ptr - text);
  // Floor division keeps second_of_day in 0..86399 even before the epoch. For example, -1 gives
  // day -1 and second 86399, which is 1969-12-31T23:59:59.
  const std::int64_t day_number = floor_div(seconds_, kSecondsPerDay);
  const auto second_of_day = static_cast<unsigned>(seconds_ - day_number * kSecondsPerDay);
  const year_month_day date{sys_days{days{day_number}}};
  // "YYYY-MM-DDTHH:MM:SS", then the fraction without trailing zeros, then "Z".
  std::memcpy(text, "0000-00-00T00:00:00", 19);
  put_padded(text + 4, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  put_padded(text + 7, static_cast<unsigned>(date.month()), 2);
  put_padded(text + 10, static_cast<unsigned>(date.day()), 2);
  put_padded(text + 13, second_of_day / 3600, 2);
  put_padded(text + 16, second_of_day / 60 % 60, 2);
  put_padded(text + 19, second_of_day % 60, 2);
  std::size_t length = 19;
  // Nine fraction digits are written and trailing zeros are then trimmed; the trim must stop
  // because nanos_ is non-zero. 500000000 gives ".5" and 1 gives ".000000001".
  if (nanos_ != 0) {
    text[length++] = '.';
    put_padded(text + length + 9, nanos_, 9);
    length += 9;
    while (text[length - 1] == '0') --length;
  }
  text[length++] = 'Z';
  return length;
}

std::string Timestamp::to_rfc3339() const {
  std::string out;
  // 20 is the length of the whole-second form "YYYY-MM-DDTHH:MM:SSZ".
  out.reserve(20);
  append_rfc3339(out);
  return out;
}

Timestamp Timestamp::saturating_add_seconds(std::int64_t seconds) const {
  std::int64_t sum;
  // Both int64 overflow and a sum out of range clamp: toward the minimum when seconds is negative,
  // otherwise toward the maximum with kMaxNanos. In range, nanos_ is kept.
  if (__builtin_add_overflow(seconds_, seconds, &sum) || sum < kMinUnixSeconds ||
      sum > kMaxUnixSeconds) {
    return seconds < 0 ? Timestamp(kMinUnixSeconds, 0) : Timestamp(kMaxUnixSeconds, kMaxNanos);
  }
  return Timestamp(sum, nanos_);
}

// Returns the whole-second difference a minus b, positive when a is later; nanoseconds are
// ignored.
std::int64_t seconds_between(const Timestamp& a, const Timestamp& b) {
  // Both lie within about 6.4e11 s of the epoch, so the difference cannot overflow.
  return a.unix_seconds() - b.unix_seconds();
}

}  // namespace brask_contracts::time
