// check: one line and the exit status of the monitoring-plugins convention.
#include <algorithm>
#include <array>

#include "brask_contracts/json/value.hpp"
#include "brask_contracts/visible_text.hpp"
#include "commands.hpp"
#include "velkin_reports/severity.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

int check(const Fleet& fleet, const Settings& settings, Output& out) {
  // One slot per status, indexed by the numeric value of `ComponentStatus`.
  std::array<std::size_t, 7> counts{};
  std::vector<std::pair<ComponentStatus, const VigilComponent*>> troubled;
  // Unknown because never heard: new, their senders not wired yet. Listed apart, they warn of
  // nothing.
  std::vector<const VigilComponent*> never_heard;
  std::size_t i = 0;
  for (const auto& [id, component] : fleet.state().components) {
    // `at` is the position in the component map, and it must line up with the order of
    // `fleet.effective()` and `last_beat_at`.
    const std::size_t at = i++;
    const ComponentStatus status = fleet.effective()[at];
    // Only an Unknown component that has never beaten is set apart; it is not counted, so it
    // changes neither the exit status nor the counts.
    if (status == ComponentStatus::Unknown && !fleet.last_beat_at(at)) {
      never_heard.push_back(&component);
      continue;
    }
    ++counts[static_cast<std::size_t>(status)];
    const bool fine = status == ComponentStatus::Operational || status == ComponentStatus::Maintenance ||
                      status == ComponentStatus::Disabled;
    // Operational, Maintenance and Disabled are fine; every other status is listed as troubled.
    if (!fine) troubled.emplace_back(status, &component);
  }
  // A stable sort keeps the map order among components that `listed_before` ranks equal.
  std::stable_sort(troubled.begin(), troubled.end(), [](const auto& a, const auto& b) {
    return velkin_reports::listed_before(a.first, a.second->name, b.first, b.second->name);
  });
  const auto count = [&](ComponentStatus s) { return counts[static_cast<std::size_t>(s)]; };
  // Any major or partial outage gives 2; otherwise any Degraded or Unknown gives 1. For example,
  // one Degraded and no outages gives 1.
  const int exit = count(ComponentStatus::MajorOutage) + count(ComponentStatus::PartialOutage) > 0 ? 2
                   : count(ComponentStatus::Degraded) + count(ComponentStatus::Unknown) > 0         ? 1
                                                                                                     : 0;
  // Indexed by `exit`, which is 0, 1 or 2.
  static constexpr const char* kWords[] = {"OK", "WARNING", "CRITICAL"};
  if (settings.json) {
    Value::Object by_status;
    // Every status in `kWorstFirst` gets a key, including those with a count of zero.
    for (const ComponentStatus s : velkin_reports::kWorstFirst) by_status[std::string(to_text(s))] = std::uint64_t{count(s)};
    Value::Array components;
    for (const auto& [status, c] : troubled) {
      components.emplace_back(Value::Object{{"id", c->component_id.to_string()}, {"name", c->name},
                                            {"effective", std::string(to_text(status))}});
    }
    Value::Array fresh;
    for (const VigilComponent* c : never_heard) fresh.emplace_back(Value::Object{{"id", c->component_id.to_string()}, {"name", c->name}});
    out.line(brask_contracts::json::to_compact(Value::Object{{"status", kWords[exit]},
                                                             {"exit", exit},
                                                             {"counts", std::move(by_status)},
                                                             {"troubled", std::move(components)},
                                                             {"never_heard", std::move(fresh)}}));
    return exit;
  }
  // At most ten names, and how many more.
  const auto listed = [](const auto& items, const auto& name_of) {
    std::string names;
    for (std::size_t n = 0; n < items.size() && n < 10; ++n) names += (n == 0 ? "" : ", ") + brask_contracts::visible(name_of(items[n]));
    if (items.size() > 10) names += ", and " + std::to_string(items.size() - 10) + " more";
    return names;
  };
  std::string line = std::string(kWords[exit]) + ": ";
  if (exit == 0) {
    // When every heard component is operational, the line is "N components operational"; with no
    // components at all, this gives "0 components operational".
    if (count(ComponentStatus::Operational) == fleet.state().components.size() - never_heard.size()) {
      line += std::to_string(count(ComponentStatus::Operational)) + " components operational";
    } else {
      std::string parts;
      // Otherwise the line lists the nonzero counts of the fine statuses, in this order.
      for (const ComponentStatus s : {ComponentStatus::Operational, ComponentStatus::Maintenance, ComponentStatus::Disabled}) {
        if (count(s) > 0) parts += (parts.empty() ? "" : ", ") + std::to_string(count(s)) + " " + std::string(velkin_contracts::words(s));
      }
      line += parts;
    }
  } else {
    std::string parts;
    for (const ComponentStatus s : {ComponentStatus::MajorOutage, ComponentStatus::PartialOutage, ComponentStatus::Degraded,
                                    ComponentStatus::Unknown}) {
      if (count(s) > 0) parts += (parts.empty() ? "" : ", ") + std::to_string(count(s)) + " " + std::string(velkin_contracts::words(s));
    }
    // The troubled components, worst first.
    line += parts + " (" + listed(troubled, [](const auto& t) { return t.second->name; }) + ")";
  }
  if (!never_heard.empty()) {
    // Never-heard components are appended to both the OK line and the troubled line.
    line += "; " + std::to_string(never_heard.size()) + " never heard (" +
            listed(never_heard, [](const VigilComponent* c) { return c->name; }) + ")";
  }
  out.line(line);
  return exit;
}

}  // namespace velkin
