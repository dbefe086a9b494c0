// Who gets a notice: its routes' receivers (and those who must hear of an outage they were told
// of), each as one delivery, which a route that groups marks with its group, so that the
// deliverer sends the group's notices to that receiver together once the group's wait is over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brask_contracts/json/value.hpp"
#include "velkin_notice_policy/delivery.hpp"
#include "velkin_notice_policy/receivers.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_engine/health.hpp"

namespace velkin_notice_policy {

class Addressing {
 public:
  Addressing(const Receivers& receivers, const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& now)
      : receivers_(receivers), state_(state), now_(now) {}

  struct Notice {
    NoticeFacts facts;
    velkin_contracts::ComponentId component;
    std::optional<velkin_contracts::RuleId> rule;
    std::string key;    // the idempotency key
    std::string alert;  // the alert it tells of, if any
    brask_contracts::json::Value::Object body;  // "receiver" is added for each
    std::vector<std::string> also;              // receivers that get it whatever the routes say
  };
  [[nodiscard]] const velkin_contracts::Timestamp& now() const { return now_; }
  // Appends its deliveries, a receiver once each.
  void add(std::vector<Delivery>& out, Notice notice);

 private:
  // The component at the root of the failure that reaches this one through its dependencies:
  // the first failing dependency's root, or itself.
  [[nodiscard]] const velkin_contracts::ComponentId& root_of(const velkin_contracts::ComponentId& component);
  [[nodiscard]] std::string name_of(const velkin_contracts::ComponentId& component) const;

  const Receivers& receivers_;
  const velkin_contracts::VigilState& state_;
  const velkin_contracts::Timestamp now_;
  std::optional<velkin_engine::EffectiveStatus> statuses_;  // made when a root is first asked for
};

}  // namespace velkin_notice_policy
