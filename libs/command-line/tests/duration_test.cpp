/*
 * Tests duration parsing. parse_duration turns whole amounts with an optional s, m, h or d unit
 * into seconds. The duration validator rewrites its text to seconds and rejects values outside its
 * bounds or text it cannot parse.
 */
#include "velkin_command_line/duration.hpp"

#include <gtest/gtest.h>

namespace velkin_command_line {
namespace {

TEST(DurationTest, WholeAmountsOfEachUnit) {
  // "106751991167301d" is one day past what int64 seconds hold (int64 max / 86400 ≈
  // 106751991167300.6), so overflow must be rejected.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"90", 90},         {"90s", 90},         {"15m", 900},           {"24h", 86400},
      {"7d", 604800},     {"0s", 0},           {"", std::nullopt},     {"s", std::nullopt},
      {"-5s", std::nullopt}, {"5 s", std::nullopt}, {"1.5h", std::nullopt}, {"5w", std::nullopt},
      {"9223372036854775807s", 9223372036854775807}, {"106751991167301d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.seconds);
  }
}

TEST(DurationTest, TheValidatorHandsOnSecondsWithinItsBounds) {
  const CLI::Validator check = duration(1, 3600);
  std::string text = "5m";
  EXPECT_EQ(check(text), "");
  // On success the validator replaces the text with the seconds, 5 × 60 = 300.
  EXPECT_EQ(text, "300");
  text = "2h";
  // 2h is 7200 seconds, above 3600; the message quotes the original text.
  EXPECT_EQ(check(text), "'2h' is not from 1s to 3600s");
  text = "soon";
  EXPECT_EQ(check(text), "not a duration: 'soon' (a whole number and s, m, h or d; seconds without)");
}

}  // namespace
}  // namespace velkin_command_line
