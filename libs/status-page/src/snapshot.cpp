// What the page shows, taken from the document.
#include <algorithm>

#include "velkin_engine/incidents.hpp"
#include "velkin_reports/severity.hpp"
#include "velkin_status_page/page.hpp"

namespace velkin_status_page {

using namespace velkin_contracts;

namespace {

// Day arithmetic below assumes every day is 86400 seconds long and that days begin at a multiple
// of it in Unix time.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kResolvedShownSeconds = 14 * kDay;
constexpr std::size_t kAlertsShown = 20;

// Falls back to the identifier's text, so incidents, windows and alerts that name a component no
// longer in the document still render.
std::string name_of(const VigilState& state, const ComponentId& id) {
  const auto it = state.components.find(id);
  return it == state.components.end() ? id.to_string() : it->second.name;
}

template <class Ids>
std::vector<std::string> names_of(const VigilState& state, const Ids& ids) {
  std::vector<std::string> out;
  for (const ComponentId& id : ids) out.push_back(name_of(state, id));
  return out;
}

// An incident's title for people: "orders-db: major outage" for the "orders-db is MajorOutage"
// that an incident opened for a status gets; any other title as it stands.
std::string title_in_words(const VigilState& state, const Incident& i) {
  // Only affected components still in the document are tried, each against every status worst
  // first; the first exact match wins, else the title is kept.
  for (const auto& id : i.affected_components) {
    const auto it = state.components.find(id);
    if (it == state.components.end()) continue;
    const std::string& name = it->second.name;
    for (const ComponentStatus s : velkin_reports::kWorstFirst) {
      if (i.title == name + " is " + std::string(label(s))) return name + ": " + std::string(words(s));
    }
  }
  return i.title;
}

PageIncident incident_of(const VigilState& state, const Incident& i) {
  PageIncident out{title_in_words(state, i), i.severity, i.status, names_of(state, i.affected_components),
                   i.started_at, i.timeline};
  // A stable sort keeps entries that share an instant in their stored order.
  std::stable_sort(out.timeline.begin(), out.timeline.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return out;
}

}  // namespace

PageSnapshot::PageSnapshot(const VigilState& state, const Timestamp& now) {
  model_.now = now;
  // Spans of incidents still open end here; spans resolved after now are clamped to it too.
  const std::int64_t end = now.unix_seconds();
  // Open incidents newest first; those resolved or cancelled in the last 14 days below.
  std::vector<const Incident*> open, closed;
  // Saturating, so a now near the earliest representable time does not overflow.
  const Timestamp recent = now.saturating_add_seconds(-kResolvedShownSeconds);
  for (const auto& [id, incident] : state.incidents) {
    if (velkin_engine::is_open(incident.status)) {
      open.push_back(&incident);
    } else if (incident.resolved_at && !incident.resolved_at->is_before(recent)) {
      closed.push_back(&incident);
    }
    // Cancelled incidents were already listed among the closed above; they are only left out of
    // uptime.
    if (incident.status == IncidentStatus::Cancelled) continue;  // no outage
    // Each affected component gets its own copy of the span.
    const Span span{incident.started_at.unix_seconds(),
                    std::min(incident.resolved_at ? incident.resolved_at->unix_seconds() : end, end),
                    static_cast<int>(incident.severity), velkin_engine::is_open(incident.status)};
    for (const auto& c : incident.affected_components) incidents_of_[c].push_back(span);
  }
  auto newest_first = [](const Incident* a, const Incident* b) { return a->started_at > b->started_at; };
  std::stable_sort(open.begin(), open.end(), newest_first);
  std::stable_sort(closed.begin(), closed.end(), newest_first);
  for (const Incident* i : open) model_.open.push_back(incident_of(state, *i));
  for (const Incident* i : closed) model_.closed.push_back(incident_of(state, *i));

  // Active windows, then upcoming ones, by start.
  std::vector<const MaintenanceWindow*> windows;
  for (const auto& w : state.windows) {
    // A window that ends exactly now is still kept.
    if (!w.ends_at.is_before(now)) windows.push_back(&w);
  }
  std::stable_sort(windows.begin(), windows.end(), [](const auto* a, const auto* b) { return a->starts_at < b->starts_at; });
  for (const MaintenanceWindow* w : windows) {
    model_.windows.push_back({names_of(state, w->affected_components), w->title, w->starts_at, w->ends_at, w->active_at(now)});
  }

  // The most recent alerts, each under its rule's name.
  std::vector<const AlertEvent*> alerts;
  alerts.reserve(state.alerts.size());
  for (const auto& a : state.alerts) alerts.push_back(&a);
  const auto newest = [](const auto* a, const auto* b) { return a->fired_at > b->fired_at; };
  const std::size_t shown = std::min(alerts.size(), kAlertsShown);
  // The latest few of many, in the order a stable sort of all would give them.
  std::partial_sort(alerts.begin(), alerts.begin() + static_cast<std::ptrdiff_t>(shown), alerts.end(),
                    [&](const auto* a, const auto* b) { return newest(a, b) || (!newest(b, a) && a < b); });
  alerts.resize(shown);
  std::map<RuleId, const AlertRule*> rules;
  for (const auto& rule : state.rules) rules.emplace(rule.rule_id, &rule);
  for (const AlertEvent* a : alerts) {
    const auto rule = rules.find(a->rule_id);
    // An alert whose rule is gone is shown under the first 8 characters of the rule's identifier.
    model_.alerts.push_back({rule != rules.end() ? rule->second->name : a->rule_id.to_string().substr(0, 8),
                             {name_of(state, a->component_id)},
                             a->status_seen,
                             a->fired_at});
  }
}

bool PageSnapshot::add_components(const VigilState& state, const velkin_engine::SourceIndex& sources, std::size_t count) {
  // Built on the first call and reused by every later slice, so the document's components and
  // sources must stay as they were.
  if (!statuses_) statuses_.emplace(state, sources, model_.now);
  const velkin_engine::StatusLookup& statuses = *statuses_;
  const std::int64_t end = model_.now.unix_seconds();
  // The start of today in UTC (the double modulo also floors negative times), less 89 days.
  // Example: end = 8640500 floors to 8640000, giving first_day = 950400, so day 89 is today.
  const std::int64_t first_day = end - ((end % kDay) + kDay) % kDay - (kUptimeDays - 1) * kDay;
  // Resumes just past the last key taken, so each call continues in identifier order.
  auto it = last_ ? state.components.upper_bound(*last_) : state.components.begin();
  for (; it != state.components.end() && count > 0; ++it, --count) {
    const auto& [id, c] = *it;
    last_ = id;
    PageComponent shown{c.name, c.component_type, statuses.of(id, c), {}, sources.last_beat(id), statuses.overdue(id), {}};
    // `via` is filled only when the degradation comes from dependencies, not from the component's
    // own stored status.
    if (shown.effective == ComponentStatus::Degraded && statuses.stored(id, c) == ComponentStatus::Operational) {
      shown.via = names_of(state, statuses.failing_dependencies(c));
    }
    const auto incidents = incidents_of_.find(id);
    const bool open_incident = incidents != incidents_of_.end() &&
                               std::any_of(incidents->second.begin(), incidents->second.end(), [](const Span& s) { return s.open; });
    Uptime& u = shown.uptime;
    u.worst.fill(-1);
    // Failing now with no open incident gives no figure at all.
    if (velkin_engine::is_alertable(shown.effective) && !open_incident) {
      u.known = false;
    } else if (incidents != incidents_of_.end()) {
      u.incidents = true;
      std::vector<std::pair<std::int64_t, std::int64_t>> spans;
      for (const Span& s : incidents->second) {
        // Spans are clipped to the window; those that end before it are skipped.
        const std::int64_t from = std::max(s.from, first_day);
        if (s.to < from) continue;
        spans.emplace_back(from, s.to);
        // Marks every day the span touches, end day included. Example: from = first_day + 90000
        // and to = first_day + 100000 give day 1 only.
        for (std::int64_t day = (from - first_day) / kDay; day <= (s.to - first_day) / kDay && day < kUptimeDays; ++day) {
          u.worst[static_cast<std::size_t>(day)] = std::max(u.worst[static_cast<std::size_t>(day)], s.severity);
        }
      }
      // Sorted spans are swept with `reach`, so overlaps count once. Example: [0,10) and [5,20)
      // cover 10 + 10 = 20 seconds.
      std::sort(spans.begin(), spans.end());
      std::int64_t covered = 0, reach = first_day;
      for (const auto& [from, to] : spans) {
        const std::int64_t start = std::max(from, reach);
        if (to > start) covered += to - start;
        reach = std::max(reach, to);
      }
      const std::int64_t window = std::max<std::int64_t>(end - first_day, 1);
      // The share of the window from first_day to now with no incident open. The window is 89
      // whole days plus today's part.
      u.percent = 100.0 * static_cast<double>(window - covered) / static_cast<double>(window);
    }
    model_.components.push_back(std::move(shown));
  }
  // True once the iterator reaches the end, even when `count` ran out on the last component.
  return it == state.components.end();
}

PageModel snapshot(const VigilState& state, const Timestamp& now) {
  PageSnapshot taken(state, now);
  const velkin_engine::SourceIndex sources(state);
  (void)taken.add_components(state, sources, state.components.size());
  return taken.take();
}

}  // namespace velkin_status_page
