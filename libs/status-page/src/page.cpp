#include "velkin_status_page/page.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "page_style.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_engine/incidents.hpp"
#include "velkin_engine/sources.hpp"
#include "velkin_reports/severity.hpp"

namespace velkin_status_page {

using namespace velkin_contracts;

namespace {

constexpr std::int64_t kDay = 86400;
constexpr int kUptimeDays = 90;
constexpr std::int64_t kResolvedShownSeconds = 14 * kDay;
constexpr std::size_t kAlertsShown = 20;
constexpr std::size_t kRowsPerChunk = 500;  // rows laid out only when scrolled near

// Every text that came from a user goes through here.
void escape(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// "2026-12-13 03:55 UTC" in a <time> element.
void time_element(std::string& out, const Timestamp& t) {
  const std::string text = t.to_rfc3339();
  out += "<time datetime=\"" + text + "\">" + text.substr(0, 10) + " " + text.substr(11, 5) + "</time>";
}

std::string status_class(ComponentStatus s) { return "s" + std::to_string(static_cast<int>(s)); }

// "Major outage", "Operational": the status in words for people.
std::string status_words(ComponentStatus s) {
  std::string words(velkin_contracts::words(s));
  words[0] = static_cast<char>(words[0] - 'a' + 'A');
  return words;
}

std::string_view banner_text(ComponentStatus s) {
  switch (s) {
    case ComponentStatus::MajorOutage: return "Major outage";
    case ComponentStatus::PartialOutage: return "Partial outage";
    case ComponentStatus::Degraded: return "Degraded performance";
    case ComponentStatus::Unknown: return "Status unknown";
    case ComponentStatus::Maintenance: return "Under maintenance";
    default: return "All systems operational";
  }
}

// Days of the last 90 (UTC), oldest first: the worst severity of an incident open that day
// (-1 for none), and the share of the time no incident was open.
struct Uptime {
  std::array<int, kUptimeDays> worst;
  double percent = 100;
};

Uptime uptime_of(const std::vector<const Incident*>& incidents, const Timestamp& now) {
  Uptime u;
  u.worst.fill(-1);
  const std::int64_t end = now.unix_seconds();
  const std::int64_t first_day = end - ((end % kDay) + kDay) % kDay - (kUptimeDays - 1) * kDay;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const Incident* i : incidents) {
    const std::int64_t from = std::max(i->started_at.unix_seconds(), first_day);
    const std::int64_t to = std::min(i->resolved_at ? i->resolved_at->unix_seconds() : end, end);
    if (to < from) continue;
    spans.emplace_back(from, to);
    for (std::int64_t day = (from - first_day) / kDay; day <= (to - first_day) / kDay && day < kUptimeDays; ++day) {
      u.worst[static_cast<std::size_t>(day)] = std::max(u.worst[static_cast<std::size_t>(day)], static_cast<int>(i->severity));
    }
  }
  std::sort(spans.begin(), spans.end());
  std::int64_t covered = 0, reach = first_day;
  for (const auto& [from, to] : spans) {
    const std::int64_t start = std::max(from, reach);
    if (to > start) covered += to - start;
    reach = std::max(reach, to);
  }
  const std::int64_t window = std::max<std::int64_t>(end - first_day, 1);
  u.percent = 100.0 * static_cast<double>(window - covered) / static_cast<double>(window);
  return u;
}

// The bar of a component with incidents: over the green stripes of the days, one rect a run of
// days of the same worst severity, filled with that severity's stripes.
void incident_runs(std::string& out, const std::array<int, kUptimeDays>& worst) {
  out += "<svg viewBox=\"0 0 90 1\" preserveAspectRatio=\"none\">";
  for (int d = 0; d < kUptimeDays;) {
    const int severity = worst[static_cast<std::size_t>(d)];
    int end = d + 1;
    while (end < kUptimeDays && worst[static_cast<std::size_t>(end)] == severity) ++end;
    if (severity >= 0) {
      out += "<rect x=\"" + std::to_string(d) + "\" width=\"" + std::to_string(end - d) + "\" height=\"1\" fill=\"url(#p" +
             std::to_string(severity) + ")\"/>";
    }
    d = end;
  }
  out += "</svg>";
}

std::string percent_text(double percent) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f%%", percent);
  return text;
}

std::string names(const VigilState& state, const std::set<ComponentId>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    const auto it = state.components.find(id);
    escape(out, it == state.components.end() ? id.to_string() : it->second.name);
  }
  return out;
}

// An incident's title for people: "orders-db: major outage" for the "orders-db is MajorOutage"
// that an incident opened for a status gets; any other title as it stands.
std::string title_in_words(const VigilState& state, const Incident& i) {
  for (const auto& id : i.affected_components) {
    const auto it = state.components.find(id);
    if (it == state.components.end()) continue;
    const std::string& name = it->second.name;
    for (const ComponentStatus s : velkin_reports::kWorstFirst) {
      if (i.title == name + " is " + std::string(label(s))) return name + ": " + std::string(velkin_contracts::words(s));
    }
  }
  return i.title;
}

void incident_article(std::string& out, const VigilState& state, const Incident& i) {
  out += "<article class=\"incident v" + std::to_string(static_cast<int>(i.severity)) + "\"><h3>";
  escape(out, title_in_words(state, i));
  out += "</h3><div class=\"muted\"><span class=\"sev\">" + std::string(to_text(i.severity)) + "</span> · <b class=\"label\">" +
         std::string(label(i.status)) + "</b> · " + names(state, i.affected_components) + " · opened ";
  time_element(out, i.started_at);
  out += "</div><ol class=\"timeline\">";
  std::vector<TimelineEntry> timeline = i.timeline;
  std::stable_sort(timeline.begin(), timeline.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  for (const auto& entry : timeline) {
    out += "<li>";
    time_element(out, entry.at);
    // The entry an incident begins with goes from open to open: its opening.
    out += entry.from == IncidentStatus::Open && entry.to == IncidentStatus::Open
               ? std::string(" opened")
               : " " + std::string(label(entry.from)) + " → " + std::string(label(entry.to));
    out += "</li>";
  }
  out += "</ol></article>";
}

// One component as the page lists it.
struct Listed {
  const VigilComponent* component;
  ComponentStatus effective;
};

// What the sections share: the document, its statuses at the page's instant, and lookups.
struct Page {
  const VigilState& state;
  const Timestamp& now;
  const velkin_engine::EffectiveStatus view;
  const velkin_engine::SourceIndex sources;
  std::vector<Listed> listed;  // worst first, then by name
  std::map<ComponentId, std::vector<const Incident*>> incidents_of;  // cancelled ones do not count

  Page(const VigilState& document, const Timestamp& at)
      : state(document), now(at), view(velkin_engine::statuses_at(document, at)), sources(document) {
    listed.reserve(state.components.size());
    for (const auto& [id, component] : state.components) listed.push_back({&component, view.of_at(listed.size(), component)});
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
      return velkin_reports::listed_before(a.effective, a.component->name, b.effective, b.component->name);
    });
    for (const auto& [id, incident] : state.incidents) {
      if (incident.status == IncidentStatus::Cancelled) continue;
      for (const auto& c : incident.affected_components) incidents_of[c].push_back(&incident);
    }
  }
};

void document_head(std::string& out, const Timestamp& now, const PageOptions& options) {
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  if (options.refresh_seconds > 0) {
    out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(options.refresh_seconds) + "\">";
  }
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "img-src data:; base-uri 'none'; form-action 'none'\">"
         "<title>Service status</title><style>";
  out += kStyle;
  out += "</style></head><body>";
  // The stripes of a day with an incident, per severity, drawn once.
  out += "<svg width=\"0\" height=\"0\" style=\"position:absolute\" aria-hidden=\"true\">";
  static constexpr const char* kSeverityColour[] = {"var(--s4)", "var(--s1)", "var(--s2)", "var(--s3)"};
  for (int severity = 0; severity < 4; ++severity) {
    out += "<pattern id=\"p" + std::to_string(severity) + "\" width=\"1\" height=\"1\" patternUnits=\"userSpaceOnUse\">"
           "<rect width=\".8\" height=\"1\" fill=\"" + kSeverityColour[severity] + "\"/></pattern>";
  }
  out += "</svg><main><header><h1>Service status</h1><p class=\"at\">Rendered at ";
  time_element(out, now);
  out += " UTC</p></header>";
}

// The worst status of a component that is not disabled, and how many are not operational.
void banner(std::string& out, const std::vector<Listed>& listed) {
  ComponentStatus worst = ComponentStatus::Operational;
  std::size_t affected = 0;
  for (const Listed& l : listed) {
    if (l.effective == ComponentStatus::Disabled || l.effective == ComponentStatus::Operational) continue;
    if (affected++ == 0) worst = l.effective;
  }
  out += "<section id=\"banner\" class=\"banner " + status_class(worst) + "\" role=\"status\">"
         "<svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><circle cx=\"12\" cy=\"12\" r=\"11\" fill=\"#fff\" fill-opacity=\".25\"/>";
  out += worst == ComponentStatus::Operational
             ? "<path d=\"M6.5 12.5l3.5 3.5 7.5-8\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2.5\"/>"
             : "<path d=\"M12 6v7M12 16.5v1.5\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2.5\"/>";
  out += "</svg><div><strong>" + std::string(banner_text(worst)) + "</strong><small>";
  out += affected == 0 ? "All " + std::to_string(listed.size()) + " components are operational or disabled."
                       : std::to_string(affected) + " of " + std::to_string(listed.size()) +
                             " components are not operational.";
  out += "</small></div></section>";
}

// One component that is not operational: name, kind, status, cause, last beat, uptime. Kept
// small, as a large fleet lists tens of thousands. One element per column, each of its own kind,
// so that the style needs no counting (an empty column is left out: each kind of element has its
// own column; closing tags that HTML lets go are left out too).
void component_row(std::string& out, const Page& page, const Listed& l) {
  const VigilComponent& c = *l.component;
  out += "<li class=" + status_class(l.effective) + "><b>";
  escape(out, c.name);
  out += "</b><i>" + std::string(to_text(c.component_type)) + "</i><em>" + status_words(l.effective) + "</em>";
  if (l.effective == ComponentStatus::Degraded && page.view.stored(c.component_id, c) == ComponentStatus::Operational) {
    const auto failing = page.view.failing_dependencies(c);
    out += "<u>via " + names(page.state, std::set<ComponentId>(failing.begin(), failing.end())) + "</u>";
  }
  out += "<s>";
  if (const auto last = page.sources.last_beat(c.component_id)) {
    const std::string text = last->to_rfc3339();
    out += text.substr(0, 10) + " " + text.substr(11, 5);
  } else {
    out += "never";
  }
  if (page.view.overdue(c.component_id)) out += " <b>overdue</b>";
  out += "</s>";
  // Uptime comes from incidents: a component failing now with none open has no figure to show,
  // rather than a false 100 %. A bar without incidents is drawn by the style alone.
  const auto incidents = page.incidents_of.find(c.component_id);
  const bool open_incident =
      incidents != page.incidents_of.end() &&
      std::any_of(incidents->second.begin(), incidents->second.end(),
                  [](const Incident* i) { return velkin_engine::is_open(i->status); });
  if (velkin_engine::is_alertable(l.effective) && !open_incident) {
    out += "<q class=x title=\"Uptime is derived from incidents, and no incident is open while this component is " +
           std::string(velkin_contracts::words(l.effective)) + "\">no data</q>\n";
  } else if (incidents == page.incidents_of.end()) {
    out += "<q>100.00%</q>\n";
  } else {
    const Uptime u = uptime_of(incidents->second, page.now);
    out += "<q class=x><b class=u>";
    incident_runs(out, u.worst);
    out += "</b>" + percent_text(u.percent) + "</q>\n";
  }
}

// The components not operational one by one, worst first; the operational ones counted per kind.
void components_section(std::string& out, const Page& page) {
  out += "<section id=\"components\"><h2>Components</h2><div class=\"card\"><div class=\"head\"><span>Component</span>"
         "<span>Kind</span><span>Status</span><span>Cause</span><span>Last beat</span><span>Uptime, 90 days</span></div>";
  std::map<std::string_view, std::size_t> operational_by_kind;
  std::vector<const VigilComponent*> operational;
  std::size_t rows = 0;
  for (const Listed& l : page.listed) {
    if (l.effective == ComponentStatus::Operational) {
      ++operational_by_kind[to_text(l.component->component_type)];
      operational.push_back(l.component);
      continue;
    }
    if (rows % kRowsPerChunk == 0) out += rows == 0 ? "<ul class=\"list chunk\">" : "</ul><ul class=\"list chunk\">";
    ++rows;
    component_row(out, page, l);
  }
  if (rows > 0) out += "</ul>";
  out += "<div class=\"kinds\"><span class=\"st s0\">Operational</span> ";
  if (operational.empty()) {
    out += "none";
  } else {
    std::string counts;
    for (const auto& [kind, count] : operational_by_kind) {
      counts += (counts.empty() ? "" : " · ") + std::string("<b>") + std::to_string(count) + "</b>" + std::string(kind);
    }
    out += counts;
  }
  out += "</div>";
  if (!operational.empty()) {
    out += "<details><summary>All " + std::to_string(operational.size()) + " operational components</summary><ul>";
    for (const VigilComponent* c : operational) {
      out += "<li>";
      escape(out, c->name);
      out += " <span class=\"muted\">" + std::string(to_text(c->component_type)) + "</span></li>";
    }
    out += "</ul></details>";
  }
  out += "</div><p class=\"note legend\">Uptime is derived from incidents: the union of the time from the opening to the "
         "resolution of every incident that affected the component (cancelled ones do not count); a day takes the colour "
         "of the worst severity open that day. <span><i style=\"background:var(--s0)\"></i>none</span>"
         "<span><i style=\"background:var(--s4)\"></i>info</span><span><i style=\"background:var(--s1)\"></i>minor</span>"
         "<span><i style=\"background:var(--s2)\"></i>major</span><span><i style=\"background:var(--s3)\"></i>critical</span></p>"
         "</section>";
}

// Open incidents newest first; those resolved or cancelled in the last 14 days below.
void incidents_section(std::string& out, const VigilState& state, const Timestamp& now) {
  std::vector<const Incident*> open, closed;
  const Timestamp recent = now.saturating_add_seconds(-kResolvedShownSeconds);
  for (const auto& [id, incident] : state.incidents) {
    if (velkin_engine::is_open(incident.status)) {
      open.push_back(&incident);
    } else if (incident.resolved_at && !incident.resolved_at->is_before(recent)) {
      closed.push_back(&incident);
    }
  }
  auto newest_first = [](const Incident* a, const Incident* b) { return a->started_at > b->started_at; };
  std::stable_sort(open.begin(), open.end(), newest_first);
  std::stable_sort(closed.begin(), closed.end(), newest_first);
  out += "<section id=\"incidents\"><h2>Open incidents</h2>";
  if (open.empty()) out += "<p class=\"muted\">No open incidents.</p>";
  for (const Incident* incident : open) incident_article(out, state, *incident);
  out += "<h2>Resolved in the last 14 days</h2>";
  if (closed.empty()) out += "<p class=\"muted\">None.</p>";
  for (const Incident* incident : closed) incident_article(out, state, *incident);
  out += "</section>";
}

// Active windows, then upcoming ones, by start.
void maintenance_section(std::string& out, const VigilState& state, const Timestamp& now) {
  std::vector<const MaintenanceWindow*> windows;
  for (const auto& w : state.windows) {
    if (!w.ends_at.is_before(now)) windows.push_back(&w);
  }
  std::stable_sort(windows.begin(), windows.end(), [](const auto* a, const auto* b) { return a->starts_at < b->starts_at; });
  out += "<section id=\"maintenance\"><h2>Maintenance</h2>";
  if (windows.empty()) {
    out += "<p class=\"muted\">No maintenance is active or planned.</p>";
  } else {
    out += "<div class=\"scroll\"><table><tr><th>Component</th><th>Title</th><th>Start</th><th>End</th></tr>";
    for (const MaintenanceWindow* w : windows) {
      out += "<tr><td>" + names(state, w->affected_components) + "</td><td>";
      escape(out, w->title);
      out += w->active_at(now) ? " <b class=\"st s4\">active</b>" : "";
      out += "</td><td>";
      time_element(out, w->starts_at);
      out += "</td><td>";
      time_element(out, w->ends_at);
      out += "</td></tr>";
    }
    out += "</table></div>";
  }
  out += "</section>";
}

// The most recent alerts, each under its rule's name.
void alerts_section(std::string& out, const VigilState& state) {
  std::map<RuleId, const AlertRule*> rules;
  for (const auto& rule : state.rules) rules.emplace(rule.rule_id, &rule);
  std::vector<const AlertEvent*> alerts;
  for (const auto& a : state.alerts) alerts.push_back(&a);
  std::stable_sort(alerts.begin(), alerts.end(), [](const auto* a, const auto* b) { return a->fired_at > b->fired_at; });
  if (alerts.size() > kAlertsShown) alerts.resize(kAlertsShown);
  out += "<section id=\"alerts\"><h2>Recent alerts</h2>";
  if (alerts.empty()) {
    out += "<p class=\"muted\">No alerts have fired.</p>";
  } else {
    out += "<div class=\"scroll\"><table><tr><th>Rule</th><th>Component</th><th>Status</th><th>Fired</th></tr>";
    for (const AlertEvent* a : alerts) {
      out += "<tr><td>";
      const auto rule = rules.find(a->rule_id);
      if (rule != rules.end()) {
        escape(out, rule->second->name);
      } else {
        out += a->rule_id.to_string().substr(0, 8);
      }
      out += "</td><td>" + names(state, {a->component_id}) +
             "</td><td class=\"" + status_class(a->status_seen) + "\"><span class=\"st\">" +
             status_words(a->status_seen) + "</span></td><td>";
      time_element(out, a->fired_at);
      out += "</td></tr>";
    }
    out += "</table></div>";
  }
  out += "</section>";
}

}  // namespace

std::string render(const VigilState& state, const Timestamp& now, const PageOptions& options) {
  const Page page(state, now);
  std::string out;
  out.reserve(16384 + page.listed.size() * 130);
  document_head(out, now, options);
  banner(out, page.listed);
  components_section(out, page);
  incidents_section(out, state, now);
  maintenance_section(out, state, now);
  alerts_section(out, state);
  out += "</main></body></html>\n";
  return out;
}

}  // namespace velkin_status_page
