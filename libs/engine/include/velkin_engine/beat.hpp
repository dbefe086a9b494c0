// A heartbeat for a component as people send one: the component, the status as text and the
// sequence. It goes to the component's first heartbeat source (in identifier order), and the
// checks come in a fixed order: the source, then the status text, then the heartbeat itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/sources.hpp"
#include "velkin_engine/vigil_error.hpp"

namespace velkin_engine {

struct BeatRefused {
  enum class Reason {
    NoSource,       // no heartbeat source for that component
    UnknownStatus,  // the text names no status
    Heartbeat,      // the heartbeat itself was refused (a sequence that does not grow, ...)
    NoNextSequence, // none was given and the last one is the largest there is
  };
  Reason reason = Reason::NoSource;
  std::optional<VigilError> heartbeat;  // with Reason::Heartbeat
  std::string message;
};

// The status written. Without a sequence the source's last sequence + 1 is used (none follows
// the largest: that source's sequence must be reset). A refused
// beat leaves the state as it was.
[[nodiscard]] std::expected<velkin_contracts::ComponentStatus, BeatRefused> beat(
    velkin_contracts::VigilState& state, const velkin_contracts::ComponentId& component,
    std::string_view status, std::optional<std::uint64_t> sequence, const velkin_contracts::Timestamp& now);
// The same, with the source found through an index of the document.
[[nodiscard]] std::expected<velkin_contracts::ComponentStatus, BeatRefused> beat(
    velkin_contracts::VigilState& state, const SourceIndex& sources, const velkin_contracts::ComponentId& component,
    std::string_view status, std::optional<std::uint64_t> sequence, const velkin_contracts::Timestamp& now);

}  // namespace velkin_engine
