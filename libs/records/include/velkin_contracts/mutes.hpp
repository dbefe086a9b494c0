// Mutes: "I am on it, hold these notices for two hours". A mute covers one component, or every
// component matching all it gives of a name glob, a kind and labels; it has an end, a comment
// and who set it. They belong to the fleet: beside the state file (STATE.mutes) or in its store.
//
//   {"by":"ana","comment":"failover","from":"2026-12-13T20:00:00Z","id":"…","labels":{"team":"dba"},
//    "until":"2026-12-13T22:00:00Z"}
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brask_contracts/json/error.hpp"
#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/json/value.hpp"
#include "brask_contracts/uuid.hpp"
#include "velkin_contracts/details.hpp"
#include "velkin_contracts/state.hpp"

namespace velkin_contracts {

struct Mute {
  brask_contracts::ids::Uuid id;
  std::optional<ComponentId> component;       // one component
  std::string name;                           // else a glob of names ("" for any)
  std::optional<ComponentType> kind;          // and a kind
  std::map<std::string, std::string> labels;  // and labels, each the component's
  Timestamp from, until;
  std::string comment, by;
  bool operator==(const Mute&) const = default;

  [[nodiscard]] bool active(const Timestamp& at) const { return from <= at && at < until; }
  [[nodiscard]] bool covers(const VigilComponent& component, const ComponentDetails* details) const;
};

// The components muted at an instant, sorted.
[[nodiscard]] std::vector<ComponentId> muted_at(const std::vector<Mute>& mutes, const VigilState& state,
                                                const FleetDetails& details, const Timestamp& at);

// One mute as a JSON object, and back.
[[nodiscard]] brask_contracts::json::Value::Object mute_json(const Mute& mute);
[[nodiscard]] std::expected<Mute, brask_contracts::json::Error> read_mute(brask_contracts::json::Reader& reader);

}  // namespace velkin_contracts
