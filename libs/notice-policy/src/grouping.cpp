/*
 * Folds the deliveries of one group into a single delivery whose body lists every member's JSON
 * body and a one-line summary of the states they report. Members' bodies are read back as JSON for
 * their kind, status and name. The first member supplies the receiver, the label, the `group_by`
 * and the key; `first_at` becomes the earliest of all.
 */
#include "velkin_notice_policy/grouping.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/json/value.hpp"
#include "velkin_contracts/notice_words.hpp"

namespace velkin_notice_policy {

namespace {

// A text member of a notice's JSON object (empty when it has none).
std::string member(std::string_view body, std::string_view name) {
  // Reads only top-level members; the first string member with that name wins. A body that is not
  // an object, fails to parse, or lacks the member yields empty.
  brask_contracts::json::Reader r(body);
  if (!r.begin_object()) return {};
  for (auto key = r.next_key(); key && *key; key = r.next_key()) {
    const auto kind = r.peek_kind();
    if (kind && *kind == brask_contracts::json::Kind::String && **key == name) {
      const auto text = r.read_string();
      return text ? std::string(*text) : std::string();
    }
    if (!r.skip_value()) return {};
  }
  return {};
}

// How a notice leaves its component, in words: "major outage", "resolved", "silent".
std::string state_of(std::string_view body) {
  const std::string kind = member(body, "kind");
  using velkin_contracts::NoticeKind;
  // Kinds other than firing and repeat are told by their own text, such as "resolved" or "silent".
  // Firing and repeat are told by the words of the status, or by the kind itself when the status
  // is missing or unknown.
  if (kind != to_text(NoticeKind::Firing) && kind != to_text(NoticeKind::Repeat)) return kind;
  const auto status = velkin_contracts::from_text<velkin_contracts::ComponentStatus>(member(body, "status"));
  return status ? std::string(velkin_contracts::words(*status)) : kind;
}

}  // namespace

Delivery group_delivery(const std::vector<Delivery>& members) {
  const Delivery& first = members.front();
  std::string about, others;  // the states of the group's own component, and of the rest
  std::size_t rest = 0;
  bool mixed = false;
  for (const Delivery& m : members) {
    const std::string state = state_of(m.body);
    // In a group by dependency root, a member whose name differs from the label is a dependent.
    // Dependents are counted, not listed; `mixed` turns on once two of them report different
    // states.
    if (first.group_by == to_text(velkin_contracts::GroupBy::DependencyRoot) && member(m.body, "name") != first.group_label) {
      mixed = mixed || (rest > 0 && state != others);
      others = state;
      ++rest;
    } else if (about.find(state) == std::string::npos) {
      about += (about.empty() ? "" : ", ") + state;
    }
  }
  // Example: label "db", own state "major outage", and three dependents all "major outage" give
  // "db: major outage; 3 dependents major outage". Dependents that differ are said to be
  // "affected". With no own state, ": " joins the label to the count instead.
  std::string summary = first.group_label + (about.empty() ? "" : ": " + about);
  if (rest > 0) {
    summary += (about.empty() ? ": " : "; ") + std::to_string(rest) + (rest == 1 ? " dependent " : " dependents ") +
               (mixed ? std::string("affected") : others);
  }
  std::string list;
  // The member bodies are already JSON, so they are joined raw into the array.
  for (const Delivery& m : members) list += (list.empty() ? "" : ",") + m.body;
  const auto quoted = [](std::string_view text) { return brask_contracts::json::to_compact(std::string(text)); };
  Delivery out = first;
  out.key = first.group + "/" + first.key;
  // Built by hand with its keys in sorted order; every text goes through the JSON writer for
  // quoting.
  out.body = "{\"about\":" + quoted(first.group_label) + ",\"group_by\":" + quoted(first.group_by) +
             ",\"kind\":\"group\",\"notifications\":[" + list + "],\"receiver\":" + quoted(first.receiver) +
             ",\"summary\":" + quoted(summary) + ",\"version\":" + std::to_string(kPayloadVersion) + "}";
  for (const Delivery& m : members) out.first_at = std::min(out.first_at, m.first_at);
  return out;
}

}  // namespace velkin_notice_policy
