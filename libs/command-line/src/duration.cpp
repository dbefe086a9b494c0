/*
 * Turns typed durations into whole seconds: a number with an optional s, m, h or d suffix. The
 * validator parses an option's text, checks it against the bounds, then replaces the text with the
 * seconds.
 */
#include "velkin_command_line/duration.hpp"

#include <charconv>
#include <string>

namespace velkin_command_line {

std::optional<std::int64_t> parse_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t unit = 1;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: unit = 0;
  }
  // Without a known suffix the whole text is the number: "90" is 90 seconds, while "15m" is 15 ×
  // 60.
  const std::string_view digits = unit == 0 ? text : text.substr(0, text.size() - 1);
  if (unit == 0) unit = 1;
  std::int64_t amount = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), amount);
  // A bare suffix, trailing characters such as "1x", or a minus sign that from_chars accepts all
  // fail here.
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || amount < 0) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(amount, unit, &seconds)) return std::nullopt;
  return seconds;
}

CLI::Validator duration(std::int64_t min_seconds, std::int64_t max_seconds) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        const auto seconds = parse_duration(text);
        if (!seconds) return "not a duration: '" + text + "' (a whole number and s, m, h or d; seconds without)";
        if (*seconds < min_seconds || *seconds > max_seconds) {
          return "'" + text + "' is not from " + std::to_string(min_seconds) + "s to " + std::to_string(max_seconds) + "s";
        }
        // CLI11 then converts the rewritten text, so the option stores "900" for "15m".
        text = std::to_string(*seconds);
        return {};
      },
      "");
}

}  // namespace velkin_command_line
