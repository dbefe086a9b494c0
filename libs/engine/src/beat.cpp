/*
 * Turns a beat given as a status text and an optional sequence into a HeartbeatEvent for a
 * component's first heartbeat source, and reports each refusal as a BeatRefused. The two beat
 * overloads differ only in how they find that source, one by searching the document and one
 * through a SourceIndex. Both hand it to beat_with, which checks the source, the status text and
 * the sequence before calling heartbeat, and puts the source back when heartbeat refuses.
 */
#include "velkin_engine/beat.hpp"

#include <limits>

#include "velkin_engine/heartbeat.hpp"

namespace velkin_engine {

using namespace velkin_contracts;

namespace {

std::expected<ComponentStatus, BeatRefused> beat_with(VigilState& state, HeartbeatSource* source,
                                                      const ComponentId& component, std::string_view status,
                                                      std::optional<std::uint64_t> sequence, const Timestamp& now) {
  if (source == nullptr) {
    return std::unexpected(BeatRefused{BeatRefused::Reason::NoSource, std::nullopt,
                                       "no heartbeat source for that component"});
  }
  const auto parsed = from_text<ComponentStatus>(status);
  if (!parsed) {
    return std::unexpected(BeatRefused{BeatRefused::Reason::UnknownStatus, std::nullopt,
                                       "unknown status '" + std::string(status) + "'"});
  }
  // With no sequence given, the next is last_sequence + 1, which would wrap to zero at the
  // maximum. A never-heard source is not held to this, since heartbeat accepts any sequence for
  // it.
  if (!sequence && source->last_seen_at && source->last_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(BeatRefused{BeatRefused::Reason::NoNextSequence, std::nullopt,
                                       "no sequence follows " + std::to_string(source->last_sequence) +
                                           ": send one, or reset the source's with velkin reset-sequence"});
  }
  const HeartbeatEvent event{component, source->source_id, sequence.value_or(source->last_sequence + 1),
                             *parsed, {}, now};
  // Restoring this copy on refusal keeps a refused beat from advancing last_sequence or
  // last_seen_at, so the same beat can be sent again.
  const HeartbeatSource before = *source;
  if (auto accepted = heartbeat(state, event); !accepted) {
    *source = before;  // the heartbeat may have updated the source before it found the fault
    std::string message = accepted.error().message();
    return std::unexpected(BeatRefused{BeatRefused::Reason::Heartbeat, std::move(accepted).error(), std::move(message)});
  }
  return *parsed;
}

}  // namespace

std::expected<ComponentStatus, BeatRefused> beat(VigilState& state, const ComponentId& component,
                                                 std::string_view status, std::optional<std::uint64_t> sequence,
                                                 const Timestamp& now) {
  HeartbeatSource* source = nullptr;
  // first_source searches the document on each call; the overload below reuses a prebuilt index.
  if (const auto id = first_source(state, component)) source = &state.sources.at(*id);
  return beat_with(state, source, component, status, sequence, now);
}

std::expected<ComponentStatus, BeatRefused> beat(VigilState& state, const SourceIndex& sources,
                                                 const ComponentId& component, std::string_view status,
                                                 std::optional<std::uint64_t> sequence, const Timestamp& now) {
  HeartbeatSource* source = nullptr;
  if (const auto id = sources.first(component)) {
    // The found id is looked up again in the document, and a source the document no longer holds
    // is refused as NoSource.
    if (const auto it = state.sources.find(*id); it != state.sources.end()) source = &it->second;
  }
  return beat_with(state, source, component, status, sequence, now);
}

}  // namespace velkin_engine
