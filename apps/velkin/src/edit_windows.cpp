// Edits of maintenance: plan a window, end one.
#include "brask_contracts/visible_text.hpp"
#include "edits.hpp"
#include "references.hpp"
#include "velkin_command_line/duration.hpp"
#include "velkin_engine/edits.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

// --start: an RFC 3339 time, +DURATION from now, or now.
std::expected<Timestamp, std::string> start_of(const std::optional<std::string>& text,
                                               const Timestamp& now) {
  // An absent --start or "now" starts the window now. "+" takes the duration that follows it,
  // added with saturation.
  if (!text || *text == "now") return now;
  if (text->starts_with('+')) {
    if (const auto seconds =
            velkin_command_line::parse_duration(std::string_view(*text).substr(1))) {
      return now.saturating_add_seconds(*seconds);
    }
  } else if (const auto at = Timestamp::from_str(*text); at && at->has_rfc3339_form()) {
    return *at;
  }
  return std::unexpected("not a start: '" + brask_contracts::visible(*text) +
                         "' (an RFC 3339 time, +DURATION from now, or now)");
}

// Names joined with ", " in the set's order.
std::string covered(const VigilState& state, const MaintenanceWindow& window) {
  std::string names;
  for (const ComponentId& id : window.affected_components)
    names += (names.empty() ? "" : ", ") + named(state, id);
  return names;
}

}  // namespace

EditResult plan_maintenance(VigilState& state, const Settings& settings, const Timestamp& now) {
  // A set, so two references to the same component count once.
  std::set<ComponentId> components;
  for (const std::string& reference : settings.references) {
    const auto id = resolve_component(state, reference);
    if (!id) return std::unexpected(id.error());
    components.insert(*id);
  }
  const auto starts_at = start_of(settings.start, now);
  if (!starts_at) return std::unexpected(starts_at.error());
  const Timestamp ends_at = starts_at->saturating_add_seconds(settings.for_seconds);
  // Detects saturation: when the addition was clamped, the span no longer equals for_seconds and
  // the edit is refused. For example, a start a day before the maximum time with --for of two
  // days.
  if (brask_contracts::time::seconds_between(ends_at, *starts_at) != settings.for_seconds) {
    return std::unexpected("the window would end after " +
                           Timestamp::from_unix_seconds(Timestamp::kMaxUnixSeconds).to_rfc3339());
  }
  // A window ending exactly at now is still accepted; only one ending before now is refused.
  if (ends_at.is_before(now))
    return std::unexpected("the window would be over already: it ends at " + ends_at.to_rfc3339());
  const WindowId id =
      velkin_engine::plan_window(state, components, *starts_at, ends_at, settings.title);
  // Relies on plan_window appending the new window to state.windows.
  const MaintenanceWindow& window = state.windows.back();
  Value::Array ids;
  for (const ComponentId& c : components) ids.emplace_back(c.to_string());
  return Change{{"window " + short_id(id) + " planned for " + covered(state, window) + ": " +
                 starts_at->to_rfc3339() + " to " + ends_at.to_rfc3339() +
                 (window.active_at(now) ? " (active)" : " (upcoming)")},
                {{"window", id.to_string()},
                 {"components", std::move(ids)},
                 {"title", window.title},
                 {"starts_at", starts_at->to_rfc3339()},
                 {"ends_at", ends_at.to_rfc3339()}}};
}

EditResult end_maintenance(VigilState& state, const Settings& settings, const Timestamp& now) {
  // Three outcomes: an error, the position of a window, or no window, in which case the reference
  // is tried as a component.
  auto window = find_window(state, settings.reference);
  if (!window) return std::unexpected(window.error());
  // A window's identifier, or else a component: its active windows.
  std::vector<std::size_t> positions;
  if (*window) {
    positions.push_back(**window);
  } else {
    const auto id = resolve_component(state, settings.reference);
    if (!id) return std::unexpected(id.error());
    for (std::size_t i = 0; i < state.windows.size(); ++i) {
      if (state.windows[i].affected_components.contains(*id) && state.windows[i].active_at(now))
        positions.push_back(i);
    }
    // A component that no active window covers is refused.
    if (positions.empty()) return std::unexpected("no active window covers " + named(state, *id));
  }
  Change change;
  Value::Array ended, cancelled;
  // Only a window named by its identifier can be cancelled, leaving the list: it is the only one.
  for (auto at = positions.begin(); at != positions.end(); ++at) {
    // Copied because end_window may remove a window from the list, which would leave the position
    // pointing at another window or past the end.
    const MaintenanceWindow before = state.windows[*at];
    const std::string shown = "window " + short_id(before.window_id) + " '" +
                              brask_contracts::visible(before.title) + "'";
    switch (velkin_engine::end_window(state, *at, now)) {
      case velkin_engine::WindowEnd::Over:
        // A window that is over already refuses the whole edit, dropping the lines gathered so
        // far.
        return std::unexpected(shown + " is over already: it ended at " +
                               before.ends_at.to_rfc3339());
      case velkin_engine::WindowEnd::Cancelled:
        change.lines.push_back(shown + " cancelled: it had not begun (it covered " +
                               covered(state, before) + ")");
        cancelled.emplace_back(before.window_id.to_string());
        break;
      case velkin_engine::WindowEnd::Ended:
        // The window is still at its position after Ended, with its new end.
        change.lines.push_back(shown + " ended at " + state.windows[*at].ends_at.to_rfc3339() +
                               " (it covered " + covered(state, before) + ")");
        ended.emplace_back(Value::Object{{"id", before.window_id.to_string()},
                                         {"ends_at", state.windows[*at].ends_at.to_rfc3339()}});
        break;
    }
  }
  change.json = {{"ended", std::move(ended)}, {"cancelled", std::move(cancelled)}};
  return change;
}

}  // namespace velkin
