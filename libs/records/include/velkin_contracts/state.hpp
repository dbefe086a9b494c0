// VigilState: the whole model, kept between runs in the state file.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "velkin_contracts/records.hpp"

namespace velkin_contracts {

struct VigilState {
  std::map<ComponentId, VigilComponent> components;
  std::map<SourceId, HeartbeatSource> sources;
  // Per heartbeat source, the metadata keys its heartbeats may carry.
  std::map<SourceId, std::set<std::string>> metadata_allowlist;
  std::map<IncidentId, Incident> incidents;
  std::vector<AlertRule> rules;
  std::vector<AlertEvent> alerts;  // every alert ever fired, in firing order
  std::vector<MaintenanceWindow> windows;

  bool operator==(const VigilState&) const = default;
};

}  // namespace velkin_contracts
