#include "velkin_engine/beat.hpp"

#include "velkin_engine/heartbeat.hpp"

namespace velkin_engine {

using namespace velkin_contracts;

std::expected<ComponentStatus, BeatRefused> beat(VigilState& state, const ComponentId& component,
                                                 std::string_view status, std::optional<std::uint64_t> sequence,
                                                 const Timestamp& now) {
  // The first source registered for the component, in identifier order.
  HeartbeatSource* source = nullptr;
  for (auto& [id, s] : state.sources) {
    if (s.component_id == component) {
      source = &s;
      break;
    }
  }
  if (source == nullptr) {
    return std::unexpected(BeatRefused{BeatRefused::Reason::NoSource, std::nullopt,
                                       "no heartbeat source for that component"});
  }
  const auto parsed = from_text<ComponentStatus>(status);
  if (!parsed) {
    return std::unexpected(BeatRefused{BeatRefused::Reason::UnknownStatus, std::nullopt,
                                       "unknown status '" + std::string(status) + "'"});
  }
  const HeartbeatEvent event{component, source->source_id, sequence.value_or(source->last_sequence + 1),
                             *parsed, {}, now};
  const HeartbeatSource before = *source;
  if (auto accepted = heartbeat(state, event); !accepted) {
    *source = before;  // the heartbeat may have updated the source before it found the fault
    std::string message = accepted.error().message();
    return std::unexpected(BeatRefused{BeatRefused::Reason::Heartbeat, std::move(accepted).error(), std::move(message)});
  }
  return *parsed;
}

}  // namespace velkin_engine
