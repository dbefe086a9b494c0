#include "fleet.hpp"

#include <algorithm>
#include <cstdio>

#include "velkin_reports/status.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkin {

using namespace velkin_contracts;

std::expected<Fleet, std::string> Fleet::load(const std::string& path, const Timestamp& now) {
  auto state = velkin_state_store::load_state(path, velkin_state_store::Reading::Mapped);
  if (!state) return std::unexpected(std::move(state).error());
  return Fleet(std::move(*state), now);
}

Fleet::Fleet(VigilState state, const Timestamp& now) : state_(std::move(state)), now_(now) {
  velkin_engine::apply_freshness(state_, now_);
  effective_ = velkin_reports::effective_statuses(state_, now_);
  ids_.reserve(state_.components.size());
  components_.reserve(state_.components.size());
  for (const auto& [id, component] : state_.components) {
    ids_.push_back(id);
    components_.push_back(&component);
  }
  // Each component's first source: the sources sorted by component (stably, so that of one
  // component's sources the first in identifier order leads), then walked beside ids_.
  std::vector<const HeartbeatSource*> by_component;
  by_component.reserve(state_.sources.size());
  for (const auto& [id, source] : state_.sources) by_component.push_back(&source);
  std::stable_sort(by_component.begin(), by_component.end(),
                   [](const HeartbeatSource* a, const HeartbeatSource* b) { return a->component_id < b->component_id; });
  sources_.assign(ids_.size(), nullptr);
  std::size_t at = 0;
  for (const HeartbeatSource* source : by_component) {
    while (at < ids_.size() && ids_[at] < source->component_id) ++at;
    if (at < ids_.size() && ids_[at] == source->component_id && sources_[at] == nullptr) sources_[at] = source;
  }
}

std::optional<std::size_t> Fleet::position(const ComponentId& id) const {
  const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return std::nullopt;
  return static_cast<std::size_t>(it - ids_.begin());
}

ComponentStatus Fleet::effective_of(const ComponentId& id) const {
  const auto at = position(id);
  return at ? effective_[*at] : ComponentStatus::Unknown;
}

const HeartbeatSource* Fleet::source_of(const ComponentId& id) const {
  const auto at = position(id);
  return at ? sources_[*at] : nullptr;
}

std::string Fleet::name_of(const ComponentId& id) const {
  const auto at = position(id);
  return at ? components_[*at]->name : short_id(id);
}

std::string age(const Timestamp& now, const Timestamp& then) {
  std::int64_t seconds = brask_contracts::time::seconds_between(now, then);
  const bool future = seconds < 0;
  if (future) seconds = -seconds;
  const auto [amount, unit] = seconds < 60      ? std::pair{seconds, 's'}
                              : seconds < 3600  ? std::pair{seconds / 60, 'm'}
                              : seconds < 86400 ? std::pair{seconds / 3600, 'h'}
                                                : std::pair{seconds / 86400, 'd'};
  char text[32];
  std::snprintf(text, sizeof text, future ? "in %lld%c" : "%lld%c ago", static_cast<long long>(amount), unit);
  return text;
}

}  // namespace velkin
