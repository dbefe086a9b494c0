// What a commit tells, decided from what it did, the receivers file, the mutes and the time,
// with no I/O: the notices of its outages (firing, repeat, resolved: opened and tended threads)
// and of silence (silent, back), each addressed to its receivers and grouped as its route says.
// The receiver keeps what the outages tell before the commit's changes (told only if the commit
// is kept), and the silence once the commit is kept.
//
//   const Decisions d = decide({state, sources, alerts, fired, receivers, now, muted, threads, silent,
//                               beaten, evaluated, statuses_changed, &details, &heard});
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/sources.hpp"
#include "velkin_notice_policy/delivery.hpp"
#include "velkin_notice_policy/receivers.hpp"
#include "velkin_notice_policy/threads.hpp"

namespace velkin_notice_policy {

struct Situation {
  const velkin_contracts::VigilState& state;  // after the commit's beats and evaluation
  const velkin_engine::SourceIndex& sources;
  const velkin_engine::AlertIndex& alerts;
  std::span<const velkin_contracts::AlertEvent> fired;  // the alerts the commit fired
  const Receivers& receivers;
  velkin_contracts::Timestamp now;
  const std::vector<velkin_contracts::ComponentId>& muted;  // whose notices wait now, sorted
  const Threads& threads;                                  // the outages told so far
  const std::set<velkin_contracts::ComponentId>& silent;   // the components told silent so far
  const std::vector<velkin_contracts::ComponentId>& beaten;  // whose beats the commit accepted, in order
  bool evaluated = false;         // the commit ran the scheduled evaluation
  bool statuses_changed = false;  // a beat changed a component's stored status
  const velkin_contracts::FleetDetails* details = nullptr;  // the components' labels, for routes
  // The components ever heard, as the receiver keeps them (a reset of a sequence does not clear
  // them); none: those whose sources have a beat.
  const std::set<velkin_contracts::ComponentId>* heard = nullptr;
};

// What is told, and what that changes of what is remembered of it.
struct Told {
  std::vector<Delivery> deliveries;
  std::vector<velkin_contracts::ComponentId> silent, back;  // components found silent, or back
  std::vector<Thread> threads;                             // opened or advanced
  std::vector<velkin_contracts::RuleId> forgotten;         // threads over
  std::vector<velkin_contracts::ComponentId> heard;         // heard for the first time

  [[nodiscard]] bool empty() const {
    return deliveries.empty() && silent.empty() && back.empty() && heard.empty() && threads.empty() && forgotten.empty();
  }
  // Those of a later commit, or a later stage of the same one, after these.
  void append(Told&& later);
  bool operator==(const Told&) const = default;
};

struct Decisions {
  Told outages;  // told only if the commit is kept
  Told silence;  // told once it is kept
  std::uint64_t held_back = 0;  // notices a mute made wait
  // The outages a dependency holds untold, when they were tended.
  std::optional<std::uint64_t> held_by_dependencies;
};

[[nodiscard]] Decisions decide(const Situation& situation);

}  // namespace velkin_notice_policy
