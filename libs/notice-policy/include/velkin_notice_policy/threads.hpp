// An outage told as one thread of notices. The alerts that a rule's cooldown fires again and
// again while its component stays at or above the trigger are one outage, keyed by the rule and
// the instant its first alert fired: "firing" once, "repeat" every `repeat_every` while nobody
// has taken it on (the component's open incident acknowledged or later, or the rule's alerts
// acknowledged with velkin ack; unless `repeat_while` is "always"), and "resolved" once, to
// whoever got the firing, when the component has stayed below the trigger for `resolve_after`.
// Unknown, maintenance and disabled never count as below: a silent component is the silence
// notices' business. A new outage within the rule's cooldown after a resolved one fires again
// under the old key (no alert is recorded for it, as the cooldown holds); after the cooldown,
// the next alert opens a new thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velkin_notice_policy/receivers.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_engine/alerts.hpp"

namespace velkin_notice_policy {

struct Thread {
  velkin_contracts::RuleId rule;
  velkin_contracts::ComponentId component;
  velkin_contracts::Timestamp started_at;  // when its first alert fired
  std::string opened_by;                   // that alert's identifier
  std::string latest_alert;                // the rule's latest alert in it
  std::vector<std::string> receivers;      // told of its firing
  std::int64_t told_at = 0;                // unix seconds of its last notice
  std::uint32_t notices = 0;               // told so far
  std::optional<std::int64_t> quiet_since; // below the trigger since (unix seconds)
  bool resolved = false;
  // Not kept: found again at each tending. Of a thread whose firing a dependency holds (one not
  // told yet: no notices), the root that holds it.
  std::optional<velkin_contracts::ComponentId> held_by;

  // "RULE/STARTED_AT"
  [[nodiscard]] std::string key() const;
  bool operator==(const Thread&) const = default;
};
using Threads = std::map<velkin_contracts::RuleId, Thread>;

struct Notice {
  NoticeKind kind = NoticeKind::Firing;  // firing, repeat or resolved
  Thread thread;          // as it stands once told
  velkin_contracts::ComponentStatus status;  // the component's effective status
  velkin_contracts::IncidentSeverity severity;
  std::uint32_t holds = 0;  // the components whose notices this outage holds
};

// What one tending told and changed.
struct Tending {
  std::vector<Notice> notices;
  std::vector<Thread> changed;
  std::vector<velkin_contracts::RuleId> forgotten;  // rules disabled or removed, outages long over
  std::size_t held = 0;                              // threads a dependency holds, untold
  std::size_t muted = 0;                             // notices a mute made wait
};

// What routes see of a notice of one rule's outage.
[[nodiscard]] NoticeFacts facts_of(NoticeKind kind, const velkin_contracts::VigilState& state,
                                   const velkin_contracts::ComponentId& component,
                                   const velkin_contracts::NotifyTarget& target,
                                   velkin_contracts::IncidentSeverity severity,
                                   const velkin_contracts::FleetDetails* details);

class Inhibition;

// Opens the threads of the alerts in `fired` (just recorded), then tends every thread at `now` on
// the document as it stands. With `inhibition`, the firing and repeats of an outage that a
// dependency holds wait (its thread opened, nothing told) until the root is over; then it is told
// if it still fails, or ends untold. A muted component's notices wait too: when its mute is over,
// an outage still under way is told at once (its firing, or one repeat for all it missed), and
// one over since is told resolved if its firing was told.
[[nodiscard]] Tending tend(Threads& threads, const velkin_contracts::VigilState& state,
                           std::span<const velkin_contracts::AlertEvent> fired, const velkin_engine::AlertIndex& index,
                           const Receivers& receivers, const velkin_contracts::Timestamp& now,
                           const velkin_contracts::FleetDetails* details = nullptr, Inhibition* inhibition = nullptr,
                           const std::vector<velkin_contracts::ComponentId>& muted = {});

}  // namespace velkin_notice_policy
