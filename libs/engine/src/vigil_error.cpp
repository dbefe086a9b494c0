/*
 * Turns each kind of engine error into a readable message by visiting the error's variant with one
 * overload per alternative.
 */
#include "velkin_engine/vigil_error.hpp"

namespace velkin_engine {
namespace {

struct MessageOf {
  std::string operator()(const UnknownComponent& e) const {
    return "unknown component " + e.component_id.to_string();
  }
  std::string operator()(const UnknownSource& e) const {
    return "unknown heartbeat source " + e.source_id.to_string();
  }
  std::string operator()(const MetadataKeyNotAllowed& e) const {
    return "heartbeat metadata key '" + e.key +
           "' is not in the source allowlist (unknown fields are rejected)";
  }
  // For example, sequence 4 after 4 reads: stale heartbeat: sequence 4 <= last seen 4.
  std::string operator()(const StaleHeartbeat& e) const {
    return "stale heartbeat: sequence " + std::to_string(e.sequence) + " <= last seen " +
           std::to_string(e.last_seen);
  }
  std::string operator()(const UnknownIncident& e) const {
    return "unknown incident " + e.incident_id.to_string();
  }
  std::string operator()(const InvalidTransition& e) const {
    return "invalid incident transition " + std::string(velkin_contracts::label(e.from)) + " -> " +
           std::string(velkin_contracts::label(e.to));
  }
};

}  // namespace

// std::visit needs an overload for every alternative, so an error kind without a message here
// fails to compile.
std::string VigilError::message() const { return std::visit(MessageOf{}, value_); }

}  // namespace velkin_engine
