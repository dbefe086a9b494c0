/*
 * Builds a read-only picture of the state at one instant. load reads the state file and its
 * details side file, and the constructor walks the components once. That walk fills vectors
 * indexed by each component's position in state().components. position turns an identifier into
 * such a position through an open-addressed table, and the per-position accessors then read the
 * vectors directly. age renders the distance between two instants.
 */
#include "fleet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <charconv>

#include "brask_contracts/visible_text.hpp"
#include "table.hpp"
#include "velkin_state_store/details_file.hpp"
#include "velkin_state_store/side_files.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkin {

using namespace velkin_contracts;

std::expected<Fleet, std::string> Fleet::load(const std::string& path, const Timestamp& now) {
  auto state = velkin_state_store::load_state(path, velkin_state_store::Reading::Mapped);
  if (!state) return std::unexpected(std::move(state).error());
  auto details = velkin_state_store::read_details(velkin_state_store::side_path(path, velkin_state_store::kDetailsFile), *state);
  if (!details) return std::unexpected(std::move(details).error());
  return Fleet(std::move(*state), std::move(*details), now);
}

Fleet::Fleet(VigilState state, FleetDetails details, const Timestamp& now)
    : state_(std::move(state)), details_(std::move(details)), now_(now) {
  const auto view = velkin_engine::statuses_at(state_, now_);
  const std::size_t n = state_.components.size();
  effective_.reserve(n);
  stored_.reserve(n);
  overdue_.reserve(n);
  ids_.reserve(n);
  components_.reserve(n);
  // One start more than components: the last entry ends the final name, so shown_name_at can read
  // starts[i + 1] for every position.
  shown_starts_.reserve(n + 1);
  shown_widths_.reserve(n);
  // One walk through the components: the tree is slow to walk.
  for (const auto& [id, component] : state_.components) {
    const std::size_t at = ids_.size();
    overdue_.push_back(view.overdue_at(at));
    effective_.push_back(view.of_at(at, component));
    stored_.push_back(view.stored_at(at, component));
    ids_.push_back(id);
    components_.push_back(&component);
    shown_starts_.push_back(shown_names_.size());
    if (needs_escaping(component.name)) {
      brask_contracts::append_visible(shown_names_, component.name);
    } else {
      shown_names_ += component.name;
    }
    // The width is measured on the name as shown, after any escaping.
    shown_widths_.push_back(static_cast<std::uint32_t>(display_width(std::string_view(shown_names_).substr(shown_starts_.back()))));
  }
  shown_starts_.push_back(shown_names_.size());
  // Twice the count plus one, rounded up to a power of two, keeps the table under half full and
  // lets slot_of mask instead of divide: 3 components give 7, so 8 slots; an empty fleet gets a
  // single empty slot.
  slots_.assign(std::bit_ceil(2 * ids_.size() + 1), 0);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    std::size_t slot = slot_of(ids_[i]);
    while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = static_cast<std::uint32_t>(i + 1);
  }
  // The latest beat of each component's sources, in one walk through the sources in the order of
  // their memory.
  last_beats_.assign(ids_.size(), std::nullopt);
  for (const auto& [source_id, source] : state_.sources) {
    const auto at = position(source.component_id);
    // Sources of components absent from the document, or never seen, are skipped; a component none
    // of whose sources was seen keeps no beat.
    if (!at || !source.last_seen_at) continue;
    auto& latest = last_beats_[*at];
    if (!latest || *latest < *source.last_seen_at) latest = source.last_seen_at;
  }
}

std::size_t Fleet::slot_of(const ComponentId& id) const {
  std::uint64_t halves[2];
  std::memcpy(halves, id.uuid().bytes().data(), sizeof halves);
  const std::uint64_t mixed = (halves[0] ^ std::rotl(halves[1], 29)) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(mixed >> 32) & (slots_.size() - 1);
}

std::optional<std::size_t> Fleet::position(const ComponentId& id) const {
  // Probes in the same order the constructor inserted; entries are positions plus one, so the zero
  // of a free slot ends a miss, and a free slot always exists.
  for (std::size_t slot = slot_of(id);; slot = (slot + 1) & (slots_.size() - 1)) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0) return std::nullopt;
    if (ids_[entry - 1] == id) return entry - 1;
  }
}

std::string Fleet::name_of(const ComponentId& id) const {
  std::string name;
  append_name(name, id);
  return name;
}

void Fleet::append_name(std::string& out, const ComponentId& id) const {
  const auto at = position(id);
  out += at ? components_[*at]->name : short_id(id);
}

// Truncates to whole units: 3700 seconds gives 1h ago, 119 gives 1m ago, and minus 300 gives in
// 5m.
std::string age(const Timestamp& now, const Timestamp& then) {
  std::int64_t seconds = brask_contracts::time::seconds_between(now, then);
  const bool future = seconds < 0;
  if (future) seconds = -seconds;
  const auto [amount, unit] = seconds < 60      ? std::pair{seconds, 's'}
                              : seconds < 3600  ? std::pair{seconds / 60, 'm'}
                              : seconds < 86400 ? std::pair{seconds / 3600, 'h'}
                                                : std::pair{seconds / 86400, 'd'};
  char digits[24];
  const std::string_view number(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, amount).ptr - digits));
  std::string text = future ? "in " : "";
  text.append(number).append(1, unit);
  if (!future) text += " ago";
  return text;
}

}  // namespace velkin
