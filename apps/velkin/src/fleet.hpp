// The state as velkin shows it: loaded without a lock, with the statuses the freshness pass would
// give at one instant (applied in a view; nothing is ever written), and the lookups the listings
// need.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkin_contracts/details.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_engine/health.hpp"

namespace velkin {

class Fleet {
 public:
  // The document and the details as a store gave them.
  [[nodiscard]] static Fleet of(velkin_contracts::VigilState state, velkin_contracts::FleetDetails details,
                                const velkin_contracts::Timestamp& now) {
    return Fleet(std::move(state), std::move(details), now);
  }
  // The state file with its journal, and the details beside it; the reader's or the system's
  // message when one cannot be read.
  [[nodiscard]] static std::expected<Fleet, std::string> load(const std::string& path,
                                                              const velkin_contracts::Timestamp& now);

  [[nodiscard]] const velkin_contracts::VigilState& state() const { return state_; }
  [[nodiscard]] const velkin_contracts::FleetDetails& details() const { return details_; }
  [[nodiscard]] const velkin_contracts::Timestamp& now() const { return now_; }
  // Effective statuses in the order of state().components.
  [[nodiscard]] const std::vector<velkin_contracts::ComponentStatus>& effective() const { return effective_; }
  // The stored status of the component at a position, as the freshness pass would leave it.
  [[nodiscard]] velkin_contracts::ComponentStatus stored_at(std::size_t position) const { return stored_[position]; }
  // Whether one of its heartbeat sources is overdue.
  [[nodiscard]] bool overdue_at(std::size_t position) const { return overdue_[position]; }
  // The latest beat of its sources, kept beside the others: the sources lie elsewhere in memory.
  [[nodiscard]] const std::optional<velkin_contracts::Timestamp>& last_beat_at(std::size_t position) const {
    return last_beats_[position];
  }
  // The component at a position in state().components, and its identifier.
  [[nodiscard]] const velkin_contracts::VigilComponent& component_at(std::size_t position) const {
    return *components_[position];
  }
  [[nodiscard]] const velkin_contracts::ComponentId& id_at(std::size_t position) const { return ids_[position]; }
  // The component's name, or its short identifier when the document does not hold it.
  [[nodiscard]] std::string name_of(const velkin_contracts::ComponentId& id) const;
  void append_name(std::string& out, const velkin_contracts::ComponentId& id) const;
  // The name of the component at a position as a column shows it (control characters escaped),
  // and its display width; kept together apart from the records, for listings that look names
  // up by the thousand.
  [[nodiscard]] std::string_view shown_name_at(std::size_t position) const {
    return std::string_view(shown_names_).substr(shown_starts_[position], shown_starts_[position + 1] - shown_starts_[position]);
  }
  [[nodiscard]] std::size_t shown_width_at(std::size_t position) const { return shown_widths_[position]; }
  // The position of a component in state().components, or std::nullopt.
  [[nodiscard]] std::optional<std::size_t> position(const velkin_contracts::ComponentId& id) const;

 private:
  Fleet(velkin_contracts::VigilState state, velkin_contracts::FleetDetails details, const velkin_contracts::Timestamp& now);

  velkin_contracts::VigilState state_;
  velkin_contracts::FleetDetails details_;
  velkin_contracts::Timestamp now_;
  // In the order of state().components (found through slots_ rather than through the maps'
  // nodes): statuses, ids, the components and their latest beats.
  std::vector<velkin_contracts::ComponentStatus> effective_, stored_;
  std::vector<bool> overdue_;
  std::vector<velkin_contracts::ComponentId> ids_;
  std::vector<const velkin_contracts::VigilComponent*> components_;
  std::vector<std::optional<velkin_contracts::Timestamp>> last_beats_;
  std::string shown_names_;                 // one after another
  std::vector<std::size_t> shown_starts_;   // where each starts, and the end
  std::vector<std::uint32_t> shown_widths_;

  // Positions in ids_ plus one, by a hash of the identifier (open addressing, zero for an empty
  // slot): names of dependencies are looked up often, and the sorted array is large to search.
  std::vector<std::uint32_t> slots_;

  [[nodiscard]] std::size_t slot_of(const velkin_contracts::ComponentId& id) const;
};

// The first eight hex digits of an identifier.
template <class Id>
[[nodiscard]] std::string short_id(const Id& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (std::size_t i = 0; i < 4; ++i) {
    out[2 * i] = kHex[id.uuid().bytes()[i] >> 4];
    out[2 * i + 1] = kHex[id.uuid().bytes()[i] & 0x0F];
  }
  return out;
}

// "42s ago", "5m ago", "3h ago", "2d ago"; "in 5m" for an instant to come.
[[nodiscard]] std::string age(const velkin_contracts::Timestamp& now, const velkin_contracts::Timestamp& then);

}  // namespace velkin
