// What people say of a component beyond its record in the state file: labels (team=payments,
// env=prod), an owner, a description, the name customers see, and an availability target. They
// live beside the state, keyed by the component's identifier: a rename keeps them, a removal
// takes them, and the state file's bytes stay as velkinctl writes them.
//
//   details[id].labels["team"] = "payments";
//   select(parse_selector("team=payments,env")).matches(details_of(id));
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkin_contracts/ids.hpp"

namespace velkin_contracts {

struct ComponentDetails {
  std::map<std::string, std::string> labels;
  std::string owner;
  std::string description;
  std::string display_name;   // the name customers see; the component's name when empty
  std::optional<double> slo;  // the availability aimed at, in percent: above 0, at most 100

  [[nodiscard]] bool empty() const {
    return labels.empty() && owner.empty() && description.empty() && display_name.empty() && !slo;
  }
  bool operator==(const ComponentDetails&) const = default;
};

// Every component's details; a component without any has no entry.
using FleetDetails = std::map<ComponentId, ComponentDetails>;

// The details of `id`, or none.
[[nodiscard]] const ComponentDetails* details_of(const FleetDetails& details, const ComponentId& id);

// A label's key: 1 to 63 letters, digits, '.', '_', '-' or '/', beginning with a letter or a
// digit. Failure: "a label's key is ..., not 'KEY'".
[[nodiscard]] std::expected<void, std::string> check_label_key(std::string_view key);
// A label's value, an owner, a description, a display name: UTF-8 without control characters,
// at most `most` bytes. Failure: "WHAT ..." saying which.
[[nodiscard]] std::expected<void, std::string> check_detail_text(std::string_view what, std::string_view text,
                                                                 std::size_t most);
inline constexpr std::size_t kLabelValueBytes = 256;
inline constexpr std::size_t kDetailTextBytes = 1024;
// Every field of the details, checked as above.
[[nodiscard]] std::expected<void, std::string> check_details(const ComponentDetails& details);

// "KEY=VALUE" as a label.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> parse_label(std::string_view text);

// "99.9" or "99.9%": a target above 0 and at most 100.
[[nodiscard]] std::expected<double, std::string> parse_slo(std::string_view text);
// The shortest text that reads back as the same target: "99.9".
[[nodiscard]] std::string slo_text(double slo);

// Which components a listing or a route takes, by their labels: each term "KEY=VALUE",
// "KEY!=VALUE" or "KEY" (has the label), all of them.
struct LabelSelector {
  struct Term {
    std::string key;
    std::optional<std::string> value;  // none: the label is there, whatever its value
    bool negated = false;              // KEY!=VALUE: not that value (or no such label)
  };
  std::vector<Term> terms;

  [[nodiscard]] bool matches(const ComponentDetails* details) const;
  [[nodiscard]] bool matches(const std::map<std::string, std::string>& labels) const;
};
// Terms separated by commas; the texts of several options, all of them.
[[nodiscard]] std::expected<LabelSelector, std::string> parse_selector(const std::vector<std::string>& texts);

}  // namespace velkin_contracts
