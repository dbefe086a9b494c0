/*
 * Builds the status listing. statuses_of asks a view for every component's stored and effective
 * status in map order; status_lines and status_json then index those vectors by the same position,
 * so both need Statuses made from the same state. StatusJsonText writes the same compact JSON in
 * slices and resumes after the last identifier it added.
 */
#include "velkin_reports/status.hpp"

#include "brask_contracts/fetch_ahead.hpp"
#include "brask_contracts/visible_text.hpp"

namespace velkin_reports {

using namespace velkin_contracts;
using brask_contracts::json::Value;

// `at` is the component's position in map order, which the view's positional lookups take; the
// vectors are sized once up front.
Statuses statuses_of(const VigilState& state, const velkin_engine::EffectiveStatus& view) {
  Statuses statuses;
  statuses.stored.reserve(state.components.size());
  statuses.effective.reserve(state.components.size());
  brask_contracts::for_each_fetched_ahead(state.components, [&](const auto& entry) {
    const std::size_t at = statuses.stored.size();
    statuses.stored.push_back(view.stored_at(at, entry.second));
    statuses.effective.push_back(view.of_at(at, entry.second));
  });
  return statuses;
}

std::string status_lines(const VigilState& state, const Statuses& statuses) {
  std::string text;
  std::size_t i = 0;
  brask_contracts::for_each_fetched_ahead(state.components, [&](const auto& entry) {
    if (!text.empty()) text += '\n';
    entry.first.append_to(text);
    text += "  ";
    brask_contracts::append_visible(text, entry.second.name);  // the text only: JSON keeps it exact
    text += "  ";
    // i advances in step with the map walk, one status per component.
    text += label(statuses.effective[i++]);
  });
  return text;
}

Value status_json(const VigilState& state, const Statuses& statuses) {
  Value::Array array;
  array.reserve(state.components.size());
  std::size_t i = 0;
  // The same positional walk; the stored status goes out as "raw".
  for (const auto& [id, component] : state.components) {
    array.emplace_back(Value::Object{{"component", id.to_string()},
                                     {"name", component.name},
                                     {"raw", std::string(label(statuses.stored[i]))},
                                     {"effective", std::string(label(statuses.effective[i]))}});
    ++i;
  }
  return Value(std::move(array));
}

bool StatusJsonText::add_components(const VigilState& state, const velkin_engine::SourceIndex& sources,
                                    std::size_t count) {
  // The lookup is built on the first call and reused by every later slice.
  if (!statuses_) statuses_.emplace(state, sources, at_);
  // Resumes at the first key after the last one added, or at the start on the first call.
  auto it = last_ ? state.components.upper_bound(*last_) : state.components.begin();
  for (; it != state.components.end() && count > 0; ++it, --count) {
    const auto& [id, component] = *it;
    // last_ is set only after an element is written, so a comma goes before every element but the
    // first.
    if (last_) text_ += ',';
    text_ += brask_contracts::json::to_compact(Value(Value::Object{
        {"component", id.to_string()},
        {"name", component.name},
        {"raw", std::string(label(statuses_->stored(id, component)))},
        {"effective", std::string(label(statuses_->of(id, component)))}}));
    last_ = id;
  }
  // True once the map is exhausted, which is at once for an empty state. With count 0 nothing is
  // added, and the result only says whether every component was already in.
  return it == state.components.end();
}

}  // namespace velkin_reports
