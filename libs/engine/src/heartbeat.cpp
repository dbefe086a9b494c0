/*
 * Applies one heartbeat. It finds the source, then refuses a sequence not above the last one once
 * any beat has been seen, then refuses metadata keys outside that source's allowlist. Only after
 * those checks does it record the beat on the source and set the component's status.
 */
#include "velkin_engine/heartbeat.hpp"

namespace velkin_engine {

using namespace velkin_contracts;

std::expected<void, VigilError> heartbeat(VigilState& state, const HeartbeatEvent& event) {
  const auto source = state.sources.find(event.source_id);
  if (source == state.sources.end()) return std::unexpected(UnknownSource{event.source_id});
  HeartbeatSource& s = source->second;
  // The first beat, or one after a reset that clears last_seen_at, is accepted at any sequence, 0
  // included.
  if (s.last_seen_at && event.sequence <= s.last_sequence) {
    return std::unexpected(StaleHeartbeat{event.sequence, s.last_sequence});
  }
  if (!event.metadata.empty()) {
    static const std::set<std::string> kNothingAllowed;
    const auto entry = state.metadata_allowlist.find(event.source_id);
    // A source with no allowlist entry accepts no metadata keys at all.
    const auto& allowed = entry == state.metadata_allowlist.end() ? kNothingAllowed : entry->second;
    for (const auto& [key, value] : event.metadata) {
      if (!allowed.contains(key)) return std::unexpected(MetadataKeyNotAllowed{key});
    }
  }
  s.last_seen_at = event.observed_at;
  s.last_sequence = event.sequence;
  const auto component = state.components.find(event.component_id);
  if (component == state.components.end()) {
    return std::unexpected(UnknownComponent{event.component_id});
  }
  component->second.status = event.status;
  component->second.updated_at = event.observed_at;
  return {};
}

}  // namespace velkin_engine
