/*
 * Helpers for the text of enum values: text_form_of reduces a spelling to lower case words joined
 * by '_', and one_of with unknown_variant_message builds the message given when a text names no
 * value.
 */
#include "velkin_contracts/enums.hpp"

namespace velkin_contracts {

// Spaces, '-', '_' and tabs become one '_', a capital letter after a lower case letter starts a
// new word, and everything is lower-cased. "DegradedPerformance" gives "degraded_performance", and
// "partial - outage" gives "partial_outage". A run of capitals stays one word, so "HTTPServer"
// gives "httpserver".
std::string text_form_of(std::string_view spelling) {
  std::string out;
  bool boundary = false;  // a separator seen since the last letter
  char previous = 0;
  for (const char c : spelling) {
    if (c == ' ' || c == '-' || c == '_' || c == '\t') {
      // The separator is recorded only once something has been written, so leading separators add
      // nothing. A run of separators gives one '_', and trailing separators are dropped, since the
      // '_' is added only when a later character arrives.
      boundary = !out.empty();
      previous = 0;
      continue;
    }
    const bool capital = c >= 'A' && c <= 'Z';
    if (boundary || (capital && previous >= 'a' && previous <= 'z')) out += '_';
    out += capital ? static_cast<char>(c - 'A' + 'a') : c;
    boundary = false;
    previous = c;
  }
  return out;
}

// With texts "a" and "b" the result is "one of `a`, `b`". A count of 0 gives just "one of ".
std::string one_of(const std::string_view* texts, std::size_t count) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += texts[i];
    out += '`';
  }
  return out;
}

// For example: "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant_message(std::string_view found, const std::string& expected) {
  std::string out = "unknown variant `";
  out += found;
  out += "`, expected ";
  out += expected;
  return out;
}

}  // namespace velkin_contracts
