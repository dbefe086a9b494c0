/*
 * Checks and parses the descriptive details of components: label keys and values, free texts,
 * availability targets and label selectors. check_details runs the same checks that parse_label
 * and parse_slo apply to typed-in text, and stops at the first failure with a message naming the
 * offending part. parse_selector turns comma-separated terms into a LabelSelector, whose matches
 * requires every term to hold. details_of gives a pointer into a FleetDetails map, or nullptr for
 * a component without details, and matches accepts that nullptr as "no labels".
 */
#include "velkin_contracts/details.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "brask_contracts/utf8.hpp"

namespace velkin_contracts {

namespace {

// The characters a label key may contain: ASCII letters, digits and the four punctuation marks
// '.', '_', '-' and '/'.
bool key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

// Rejects the C0 controls (below 0x20), DEL (0x7F) and the C1 controls U+0080 to U+009F. Tab and
// newline are C0 controls, so they are rejected too.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8 the C1 controls are the two bytes 0xC2 0x80 to 0xC2 0x9F; U+0085, for example, is
    // C2 85. check_detail_text checks for valid UTF-8 first, so the byte after 0xC2 is already
    // 0x80 to 0xBF here.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;  // U+0080-U+009F
  }
  return false;
}

}  // namespace

// The pointer is into `details` itself, so it stays usable only while that entry stays in the map.
const ComponentDetails* details_of(const FleetDetails& details, const ComponentId& id) {
  const auto it = details.find(id);
  return it == details.end() ? nullptr : &it->second;
}

// For example "app/tier" and "9x" fit. "-x", "_x" and ".x" fail on their first character, ""
// fails, and a key of 64 characters is one too long.
std::expected<void, std::string> check_label_key(std::string_view key) {
  const bool fits = !key.empty() && key.size() <= 63 && key_character(key.front()) && key.front() != '.' &&
                    key.front() != '_' && key.front() != '-' && key.front() != '/' &&
                    std::all_of(key.begin(), key.end(), key_character);
  if (fits) return {};
  return std::unexpected("a label's key is 1 to 63 letters, digits, '.', '_', '-' or '/', beginning with a letter or a "
                         "digit, not '" + std::string(key) + "'");
}

// The checks run in this order: UTF-8, then control characters, then length. `most` counts bytes,
// not characters, so a two-byte character uses two of them. An empty text passes.
std::expected<void, std::string> check_detail_text(std::string_view what, std::string_view text, std::size_t most) {
  if (!brask_contracts::is_valid_utf8(text)) return std::unexpected(std::string(what) + " is not UTF-8 text");
  if (has_control_character(text)) return std::unexpected(std::string(what) + " holds a control character");
  if (text.size() > most) {
    return std::unexpected(std::string(what) + " is longer than " + std::to_string(most) + " bytes");
  }
  return {};
}

// The labels are checked in key order because they are in a std::map, then the owner, description
// and display name, then the target. Only the first failure is reported.
std::expected<void, std::string> check_details(const ComponentDetails& details) {
  for (const auto& [key, value] : details.labels) {
    if (auto checked = check_label_key(key); !checked) return checked;
    if (auto checked = check_detail_text("the label " + key, value, kLabelValueBytes); !checked) return checked;
  }
  // A table of names and pointers, so that one loop runs the same check over the three text
  // members without copying them.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"the owner", &details.owner}, {"the description", &details.description}, {"the display name", &details.display_name}};
  for (const auto& [what, text] : texts) {
    if (auto checked = check_detail_text(what, *text, kDetailTextBytes); !checked) return checked;
  }
  // The range is (0, 100]. A NaN fails because !(NaN > 0) is true, so it falls into the error
  // branch as well.
  if (details.slo && !(*details.slo > 0 && *details.slo <= 100)) {
    return std::unexpected("an availability target is above 0 and at most 100 (percent), not " + slo_text(*details.slo));
  }
  return {};
}

// The text is split at the first '=', so the value may itself contain '=': "team=a=b" gives the
// key "team" and the value "a=b". "=x" fails the key check, while "team=" gives an empty value,
// which passes.
std::expected<std::pair<std::string, std::string>, std::string> parse_label(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    return std::unexpected("a label is KEY=VALUE, not '" + std::string(text) + "'");
  }
  std::pair<std::string, std::string> label{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
  if (auto checked = check_label_key(label.first); !checked) return std::unexpected(checked.error());
  if (auto checked = check_detail_text("the label " + label.first, label.second, kLabelValueBytes); !checked) {
    return std::unexpected(checked.error());
  }
  return label;
}

// A trailing '%' is dropped first, so "99.9" and "99.9%" both give 99.9. "0", "100.5", "%", "" and
// "99x" all fail, and "100" passes.
std::expected<double, std::string> parse_slo(std::string_view text) {
  std::string_view digits = text;
  if (digits.ends_with('%')) digits.remove_suffix(1);
  double slo = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), slo, std::chars_format::general);
  // The parse must use up every character: for "99.9x", from_chars stops at the 'x', so ptr is not
  // at the end and the text is rejected.
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || !(slo > 0) ||
      slo > 100) {
    return std::unexpected("an availability target is a percentage above 0 and at most 100, such as 99.9, not '" +
                           std::string(text) + "'");
  }
  return slo;
}

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// so 99.9 becomes "99.9".
std::string slo_text(double slo) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, slo).ptr;
  return std::string(text, end);
}

// Every term must hold, so an empty selector matches any labels. A term without a value asks only
// that the key be present. A negated term inverts the test: "env!=prod" matches when env is
// missing or holds anything but "prod".
bool LabelSelector::matches(const std::map<std::string, std::string>& labels) const {
  return std::all_of(terms.begin(), terms.end(), [&](const Term& term) {
    const auto it = labels.find(term.key);
    const bool equal = it != labels.end() && (!term.value || it->second == *term.value);
    return term.negated ? !equal : equal;
  });
}

// With no details there are no labels, so a plain term fails and a negated term holds.
bool LabelSelector::matches(const ComponentDetails* details) const {
  static const std::map<std::string, std::string> kNone;
  return matches(details == nullptr ? kNone : details->labels);
}

// Each text may hold several terms separated by commas, and the terms of all texts are combined
// into one selector. "env=prod,tier" gives two terms: env must equal prod, and tier must be
// present. Only the keys are checked, never the values.
std::expected<LabelSelector, std::string> parse_selector(const std::vector<std::string>& texts) {
  LabelSelector selector;
  for (const std::string& text : texts) {
    std::string_view rest = text;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view term = rest.substr(0, comma);
      LabelSelector::Term parsed;
      const auto equals = term.find('=');
      if (equals == std::string_view::npos) {
        parsed.key = std::string(term);
      } else {
        // A '!' counts as negation only directly before the '='. A term "env!" has no '=', so its
        // key is "env!", which the key check then rejects.
        parsed.negated = equals > 0 && term[equals - 1] == '!';
        parsed.key = std::string(term.substr(0, parsed.negated ? equals - 1 : equals));
        parsed.value = std::string(term.substr(equals + 1));
      }
      // An empty piece, as between the commas of "a,,b", gives an empty key and fails here.
      if (auto checked = check_label_key(parsed.key); !checked) {
        return std::unexpected("a selector is KEY=VALUE, KEY!=VALUE or KEY, separated by commas: " + checked.error());
      }
      selector.terms.push_back(std::move(parsed));
      if (comma == std::string_view::npos) break;
      // Skips the comma as well, so the next round starts at the following term.
      rest.remove_prefix(comma + 1);
    }
  }
  return selector;
}

}  // namespace velkin_contracts
