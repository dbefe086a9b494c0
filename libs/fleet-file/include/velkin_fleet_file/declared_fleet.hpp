// The fleet as a file people keep in version control (YAML): the components with their kinds,
// dependencies by name, heartbeat pace, rules and details. `velkin apply` makes the state follow
// it; `velkin export --fleet` writes it from what runs.
//
//   components:
//     - name: orders-db
//       id: 67e55044-10b1-426f-9247-bb680e5fe0c8   # optional: a rename in the file is a rename
//       kind: database
//       depends_on: [orders-cache]
//       source: {interval: 1m, grace: 30s}
//       labels: {team: payments, env: prod}
//       owner: dba@example.org
//       slo: 99.9
//       rules:
//         - {trigger: degraded, severity: major, cooldown: 5m}
//
// A key a component leaves out leaves that part of it as it is (a new component takes the
// defaults); a key given is what the state becomes: `labels: {}` removes every label, `rules: []`
// every rule. A rule is known by its component and its trigger (and, of two rules of one trigger,
// by their order); its severity, cooldown and whether it is enabled are what the file may change.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkin_contracts/defaults.hpp"
#include "velkin_contracts/enums.hpp"
#include "velkin_contracts/ids.hpp"

namespace velkin_fleet_file {

struct DeclaredRule {
  velkin_contracts::ComponentStatus trigger = velkin_contracts::ComponentStatus::Degraded;
  velkin_contracts::IncidentSeverity severity = velkin_contracts::IncidentSeverity::Major;
  std::int64_t cooldown_seconds = velkin_contracts::defaults::kAlertCooldownSeconds;
  bool enabled = true;
  bool operator==(const DeclaredRule&) const = default;
};

struct DeclaredSource {
  std::int64_t interval_seconds = velkin_contracts::defaults::kHeartbeatIntervalSeconds;
  std::int64_t grace_seconds = velkin_contracts::defaults::kGracePeriodSeconds;
  bool operator==(const DeclaredSource&) const = default;
};

// Each part that is not given is left as it is.
struct DeclaredComponent {
  std::string name;
  std::optional<velkin_contracts::ComponentId> id;
  std::optional<velkin_contracts::ComponentType> kind;
  std::optional<std::vector<std::string>> depends_on;  // components of the file, as FleetIndex finds them
  std::optional<DeclaredSource> source;                    // the pace of each of its sources
  std::optional<std::vector<DeclaredRule>> rules;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::string> owner, description, display_name;  // "" for none
  std::optional<std::optional<double>> slo;                     // an inner none: no target
  std::size_t line = 0;  // where it begins in the file, for messages (1-based)
  bool operator==(const DeclaredComponent&) const = default;
};

struct DeclaredFleet {
  std::vector<DeclaredComponent> components;
};

// The components of a file by name and by id: a dependency names one by its name, or by its id
// where several have that name (each of them then gives its id).
class FleetIndex {
 public:
  explicit FleetIndex(const DeclaredFleet& fleet);
  // The position in fleet.components of the one component `reference` names, or why there is none.
  [[nodiscard]] std::expected<std::size_t, std::string> find(const std::string& reference) const;

 private:
  std::multimap<std::string, std::size_t, std::less<>> by_name_;
  std::map<velkin_contracts::ComponentId, std::size_t> by_id_;
};

// The fleet a file's text says, or its fault: "MESSAGE at line L column C" (unknown and
// duplicate keys, wrong values, an id given twice, a name given twice without ids, a dependency
// on no component of the file or on several).
[[nodiscard]] std::expected<DeclaredFleet, std::string> parse_fleet(std::string_view text);

// The file's text of a fleet, which parse_fleet reads back as the same fleet.
[[nodiscard]] std::string fleet_text(const DeclaredFleet& fleet);

}  // namespace velkin_fleet_file
