/*
 * Tests Timestamp: parsing RFC 3339 text and writing it back in UTC, the refusal messages, Unix
 * seconds, comparisons and saturating arithmetic. The helper at() parses the text and records a
 * test failure if it is refused, so each test can go on with a value. Offsets are folded into UTC
 * when parsed. Instants that have no RFC 3339 form are written as decimal Unix seconds.
 */
#include "brask_contracts/timestamp.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brask_contracts::time {
namespace {

// A refused parse yields a default Timestamp so the caller continues after EXPECT_TRUE has
// recorded the failure.
Timestamp at(std::string_view text) {
  auto t = Timestamp::from_str(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Timestamp{});
}

TEST(TimestampTest, ParsesAndWritesBackInUtc) {
  // Lowercase t and z, a space separator, a fraction of any length and "-00:00" are all accepted.
  // The offset is subtracted to reach UTC, so 00:30 at +01:00 rolls back into the previous day. A
  // :60 second is written as :59 of the same UTC minute, even when the offset carries it across a
  // year boundary.
  const struct {
    const char* input;
    const char* written;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.987654321Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.9999999999Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:30:00+02:00", "2024-05-01T10:30:00Z"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z"},
      {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(at(c.input).to_rfc3339(), c.written);
  }
}

TEST(TimestampTest, RefusesWithTheFaultNamed) {
  // A refusal names the first component that fails: a missing offset is reported as 'offset hour'
  // even after a fraction, and month 00 as the 'month' component, while 13 is "month was not in
  // range". :60 is refused on 2016-12-30 but taken on 2016-12-31. 9999-12-31T23:30 at -01:00 would
  // fall in year 10000 in UTC.
  const struct {
    std::string input;
    const char* description;
  } cases[] = {
      {"", "the 'year' component could not be parsed"},
      {"2024-05-01", "the 'separator' component could not be parsed"},
      {"2024-05-01T10:00:00", "the 'offset hour' component could not be parsed"},
      {"2024-05-01T10:00:00.5", "the 'offset hour' component could not be parsed"},
      {"2024-05-01T10:00:00.Z", "the 'subsecond' component could not be parsed"},
      {"2024-00-01T00:00:00Z", "the 'month' component could not be parsed"},
      {"2024-05-01T10:00:00+24:00", "the 'offset hour' component could not be parsed"},
      {"2024-05-01T10:00:00+02:0", "the 'offset minute' component could not be parsed"},
      {"2024-05-01\xC3\xA9" "10:00:00Z", "the 'hour' component could not be parsed"},
      {"2024-05-01T1a:00:00Z", "the 'hour' component could not be parsed"},
      {"2023-02-29T00:00:00Z", "day was not in range"},
      {"2024-05-00T00:00:00Z", "day was not in range"},
      {"2024-13-01T00:00:00Z", "month was not in range"},
      {"2024-05-01T24:00:00Z", "hour was not in range"},
      {"2024-05-01T10:60:00Z", "minute was not in range"},
      {"2016-12-30T23:59:60Z", "second was not in range"},
      {"2016-12-31T23:59:61Z", "second was not in range"},
      {"2024-05-01T10:00:00+02:60", "offset minute was not in range"},
      {"9999-12-31T23:30:00-01:00", "year was not in range"},
      {"2024/05/01T10:00:00Z", "a character literal was not valid"},
      {"2024-05-01T10-00:00Z", "a character literal was not valid"},
      {"2024-05-01T10:00:00Z ", "unexpected trailing characters; the end of input was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto t = Timestamp::from_str(c.input);
    ASSERT_FALSE(t.has_value());
    // The message repeats the input in double quotes.
    std::string quoted = "\"" + c.input + "\"";
    EXPECT_EQ(t.error().message(),
              "validation failed: invalid RFC 3339 timestamp " + quoted + ": " + c.description);
  }
}

TEST(TimestampTest, QuotesTheInputLikeADebugString) {
  auto t = Timestamp::from_str("a\"b\\c\n\r\t\x1b");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "validation failed: invalid RFC 3339 timestamp \"a\\\"b\\\\c\\n\\r\\t\\u{1b}\": "
            "the 'year' component could not be parsed");
  EXPECT_NE(Timestamp::from_str(std::string("\0", 1)).error().message().find("\"\\0\""),
            std::string::npos);
}

TEST(TimestampTest, UnixSecondsAndComparisons) {
  // unix_seconds counts from 1970-01-01T00:00:00Z, and earlier instants are negative.
  EXPECT_EQ(at("1970-01-01T00:00:00Z").unix_seconds(), 0);
  EXPECT_EQ(at("1969-12-31T23:59:59Z").unix_seconds(), -1);
  const Timestamp a = at("2024-05-01T10:00:00Z");
  const Timestamp b = at("2024-05-01T10:00:01Z");
  // is_after and is_before are strict, so neither holds between an instant and itself.
  EXPECT_FALSE(a.is_after(a));
  EXPECT_FALSE(a.is_before(a));
  EXPECT_TRUE(b.is_after(a));
  EXPECT_TRUE(a.is_before(b));
}

TEST(TimestampTest, SaturatingAddKeepsToTheBounds) {
  const Timestamp t = at("2024-02-28T23:59:30Z");
  // Adding 60 seconds to 23:59:30 on 2024-02-28 crosses into the leap day. Going back 365 days
  // lands on 2023-02-28, because that span contains no February 29.
  EXPECT_EQ(t.saturating_add_seconds(60).to_rfc3339(), "2024-02-29T00:00:30Z");
  EXPECT_EQ(t.saturating_add_seconds(-86400 * 365).to_rfc3339(), "2023-02-28T23:59:30Z");
  // Adding the int64 maximum clamps at the last representable instant, which carries a full
  // nanosecond fraction, and adding 0 there leaves the value unchanged.
  const Timestamp top = t.saturating_add_seconds(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(top.to_rfc3339(), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(top.saturating_add_seconds(0), top);
  // Clamping downward stops at kMinUnixSeconds, which has no RFC 3339 form, so to_rfc3339 falls
  // back to the decimal seconds.
  const Timestamp bottom = t.saturating_add_seconds(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(bottom.unix_seconds(), Timestamp::kMinUnixSeconds);
  EXPECT_EQ(bottom.to_rfc3339(), std::to_string(Timestamp::kMinUnixSeconds));
  EXPECT_FALSE(bottom.has_rfc3339_form());
}

TEST(TimestampTest, YearZeroWithPositiveOffsetFallsBackToDecimal) {
  // 00:30 at +01:00 in year 0 is 23:30 of the day before in UTC, 1800 seconds before
  // kFirstRfc3339Second, so it can only be written in decimal.
  const Timestamp t = at("0000-01-01T00:30:00+01:00");
  EXPECT_EQ(t.unix_seconds(), Timestamp::kFirstRfc3339Second - 1800);
  EXPECT_EQ(t.to_rfc3339(), std::to_string(Timestamp::kFirstRfc3339Second - 1800));
}

TEST(TimestampTest, NowIsWholeSeconds) {
  // now() has no fraction, and a whole-second form such as 2024-05-01T10:00:00Z is exactly 20
  // characters long.
  const Timestamp a = Timestamp::now();
  EXPECT_EQ(a.nanosecond(), 0u);
  EXPECT_EQ(a.to_rfc3339().size(), 20u);
}

}  // namespace
}  // namespace brask_contracts::time
