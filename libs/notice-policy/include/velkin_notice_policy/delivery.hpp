// One notification to one receiver, as the policy decides it: what is sent (its JSON body), under
// which idempotency key, and whether it waits to go with the others of its group.
#pragma once

#include <cstdint>
#include <string>

namespace velkin_notice_policy {

// The version of the notifications' JSON, which every body carries as "version".
inline constexpr std::int64_t kPayloadVersion = 1;

struct Delivery {
  std::string key;       // the idempotency key: the thread's notice, or the silence's
  std::string receiver;  // the receiver's name
  std::string body;      // the JSON object sent
  std::int64_t first_at = 0;  // unix seconds when it was first queued
  std::string alert;          // the alert it tells of, which the state must hold for it to be told
  // A notice that goes with the others of its group: the group (empty: alone), how it groups
  // (a GroupBy text), whom it is about (a name), and when the group is sent.
  std::string group, group_by, group_label;
  std::int64_t due = 0;
  bool operator==(const Delivery&) const = default;
};

}  // namespace velkin_notice_policy
