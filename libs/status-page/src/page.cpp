#include "velkin_status_page/page.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "velkin_engine/health.hpp"
#include "velkin_engine/incidents.hpp"
#include "velkin_reports/severity.hpp"
#include "velkin_reports/status.hpp"

namespace velkin_status_page {

using namespace velkin_contracts;

namespace {

constexpr std::int64_t kDay = 86400;
constexpr int kUptimeDays = 90;
constexpr std::int64_t kResolvedShownSeconds = 14 * kDay;
constexpr std::size_t kAlertsShown = 20;
constexpr std::size_t kRowsPerChunk = 500;  // rows laid out only when scrolled near

// Colours by status position (operational, degraded, partial, major, maintenance, unknown,
// disabled); the markup names a status by its position, s0 to s6, to keep large pages small.
constexpr const char* kStyle = R"css(
:root{--s0:#1a7f37;--s1:#9a6700;--s2:#bc4c00;--s3:#cf222e;--s4:#0969da;--s5:#6e7781;--s6:#8c959f;
--fg:#1f2328;--muted:#59636e;--line:#d1d9e0;--bg:#f6f8fa}
*{box-sizing:border-box}
body{margin:0;font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--fg);background:var(--bg)}
main{max-width:980px;margin:0 auto;padding:24px 16px 48px}
header{display:flex;flex-wrap:wrap;justify-content:space-between;align-items:baseline;gap:8px}
h1{font-size:26px;margin:0}h2{font-size:18px;margin:32px 0 12px}h3{font-size:16px;margin:0 0 4px}
.at,.note,.muted{color:var(--muted);font-size:13px}
.banner{margin:20px 0;padding:18px 20px;border-radius:10px;color:#fff;display:flex;align-items:center;gap:14px;font-size:18px}
.banner svg{flex:none;width:30px;height:30px}.banner small{display:block;font-size:14px;opacity:.9}
.card{background:#fff;border:1px solid var(--line);border-radius:10px;padding:4px 0;overflow:hidden}
.list{list-style:none;margin:0;padding:0}
.chunk{content-visibility:auto;contain-intrinsic-size:auto 32000px}
.head{font-size:12px;text-transform:uppercase;letter-spacing:.04em;color:var(--muted);border-top:0}
.list li,.head{display:grid;grid-template-columns:minmax(0,1.8fr) minmax(0,1.3fr) 9em minmax(0,1.1fr) 14em minmax(0,1.2fr);gap:10px;align-items:center;padding:8px 16px;border-top:1px solid var(--line)}
li>b{font-weight:400;overflow-wrap:anywhere}li>i{font-style:normal}li>u,li>s{text-decoration:none}li>s{white-space:nowrap;font-size:14px}
li>q{quotes:none;font-size:12px;color:var(--muted);grid-column:6}li>s{grid-column:5}li>s>b{color:var(--s3);font-weight:400;font-size:13px}
li>em{font-style:normal;font-weight:600}li>em::before{content:"";display:inline-block;width:10px;height:10px;border-radius:50%;margin-right:6px;background:currentColor}
.s0>em{color:var(--s0)}.s1>em{color:var(--s1)}.s2>em{color:var(--s2)}.s3>em{color:var(--s3)}.s4>em{color:var(--s4)}.s5>em{color:var(--s5)}.s6>em{color:var(--s6)}
li>q::before,.u{content:"";display:block;height:18px;background:repeating-linear-gradient(90deg,var(--s0) 0 calc(100%/112.5),transparent calc(100%/112.5) calc(100%/90))}
li>q.x::before{display:none}.u svg{display:block;width:100%;height:100%}
.st{font-weight:600}.st::before{content:"";display:inline-block;width:10px;height:10px;border-radius:50%;margin-right:6px;background:currentColor}
.s0 .st,.s0.st{color:var(--s0)}.s1 .st,.s1.st{color:var(--s1)}.s2 .st,.s2.st{color:var(--s2)}.s3 .st,.s3.st{color:var(--s3)}
.s4 .st,.s4.st{color:var(--s4)}.s5 .st,.s5.st{color:var(--s5)}.s6 .st,.s6.st{color:var(--s6)}
.banner.s0{background:var(--s0)}.banner.s1{background:var(--s1)}.banner.s2{background:var(--s2)}.banner.s3{background:var(--s3)}
.banner.s4{background:var(--s4)}.banner.s5{background:var(--s5)}
.late{color:var(--s3);font-size:13px}
.bar{display:block;width:100%;height:18px}.up{font-size:12px;color:var(--muted)}
.kinds{padding:12px 16px;border-top:1px solid var(--line)}.kinds b{margin-right:4px}
details{padding:8px 16px;border-top:1px solid var(--line)}summary{cursor:pointer;color:var(--s4)}
details ul{columns:3 14em;margin:8px 0;padding-left:18px}
article{background:#fff;border:1px solid var(--line);border-left:5px solid var(--s5);border-radius:10px;padding:14px 18px;margin-bottom:12px}
article.v0{border-left-color:var(--s4)}article.v1{border-left-color:var(--s1)}article.v2{border-left-color:var(--s2)}article.v3{border-left-color:var(--s3)}
ol{margin:8px 0 0;padding-left:20px;font-size:14px}
table{width:100%;border-collapse:collapse;background:#fff;border:1px solid var(--line);border-radius:10px;overflow:hidden;font-size:14px}
th,td{text-align:left;padding:8px 12px;border-top:1px solid var(--line);vertical-align:top;overflow-wrap:anywhere}
th{font-size:12px;text-transform:uppercase;letter-spacing:.04em;color:var(--muted);border-top:0}
.legend span{display:inline-block;margin-right:12px}.legend i{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:4px;vertical-align:-1px}
time{white-space:nowrap}th{white-space:nowrap}.scroll{overflow-x:auto;border-radius:10px}
@media (max-width:720px){.list li{grid-template-columns:minmax(0,1fr) auto;gap:2px 10px}li>b{order:-2}li>em{order:-1}
li>i,li>u,li>s{grid-column:1/-1;font-size:13px;color:var(--muted)}li>q{grid-column:1/-1}.head{display:none}}
)css";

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
  std::string words(velkin_reports::words(s));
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

void incident_article(std::string& out, const VigilState& state, const Incident& i) {
  out += "<article class=\"incident v" + std::to_string(static_cast<int>(i.severity)) + "\"><h3>";
  escape(out, i.title);
  out += "</h3><div class=\"muted\"><span class=\"sev\">" + std::string(to_text(i.severity)) + "</span> · <b class=\"label\">" +
         std::string(label(i.status)) + "</b> · " + names(state, i.affected_components) + " · opened ";
  time_element(out, i.started_at);
  out += "</div><ol class=\"timeline\">";
  std::vector<TimelineEntry> timeline = i.timeline;
  std::stable_sort(timeline.begin(), timeline.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  for (const auto& entry : timeline) {
    out += "<li>";
    time_element(out, entry.at);
    out += " " + std::string(label(entry.from)) + " → " + std::string(label(entry.to)) + "</li>";
  }
  out += "</ol></article>";
}

}  // namespace

std::string render(const VigilState& original, const Timestamp& now) {
  // The statuses velkinctl status would show: the freshness pass on a copy of what it touches.
  VigilState fresh;
  fresh.components = original.components;
  fresh.sources = original.sources;
  fresh.windows = original.windows;
  velkin_engine::apply_freshness(fresh, now);
  const auto effective = velkin_reports::effective_statuses(fresh, now);
  const VigilState& state = original;

  struct Listed {
    const VigilComponent* component;
    ComponentStatus effective;
    std::size_t rank;
  };
  std::vector<Listed> listed;
  listed.reserve(fresh.components.size());
  std::size_t i = 0;
  for (const auto& [id, component] : fresh.components) {
    listed.push_back({&component, effective[i], velkin_reports::worst_first_rank(effective[i])});
    ++i;
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.component->name < b.component->name;
  });
  // The banner: the worst status of a component that is not disabled.
  ComponentStatus worst = ComponentStatus::Operational;
  std::size_t affected = 0;
  for (const Listed& l : listed) {
    if (l.effective == ComponentStatus::Disabled || l.effective == ComponentStatus::Operational) continue;
    if (affected++ == 0) worst = l.effective;
  }
  std::map<ComponentId, const HeartbeatSource*> source_of;
  for (const auto& [id, source] : fresh.sources) source_of.try_emplace(source.component_id, &source);
  std::map<ComponentId, std::vector<const Incident*>> incidents_of;  // cancelled ones do not count
  for (const auto& [id, incident] : state.incidents) {
    if (incident.status == IncidentStatus::Cancelled) continue;
    for (const auto& c : incident.affected_components) incidents_of[c].push_back(&incident);
  }

  std::string out;
  out.reserve(16384 + listed.size() * 130);
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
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

  // Components: the ones not operational one by one, worst first; the operational ones counted per kind.
  out += "<section id=\"components\"><h2>Components</h2><div class=\"card\"><div class=\"head\"><span>Component</span>"
         "<span>Kind</span><span>Status</span><span>Cause</span><span>Last beat</span><span>Uptime, 90 days</span></div>";
  std::map<std::string_view, std::size_t> operational_by_kind;
  std::vector<const VigilComponent*> operational;
  std::size_t rows = 0;
  // Kept small, as a large fleet lists tens of thousands: name, kind, status, cause, last beat, uptime.
  for (const Listed& l : listed) {
    if (l.effective == ComponentStatus::Operational) {
      ++operational_by_kind[to_text(l.component->component_type)];
      operational.push_back(l.component);
      continue;
    }
    if (rows % kRowsPerChunk == 0) out += rows == 0 ? "<ul class=\"list chunk\">" : "</ul><ul class=\"list chunk\">";
    ++rows;
    const VigilComponent& c = *l.component;
    // One element per column, each of its own kind, so that the style needs no counting.
    // (An empty column is left out: each kind of element has its own column. Closing tags that
    // HTML lets go are left out too.)
    out += "<li class=" + status_class(l.effective) + "><b>";
    escape(out, c.name);
    out += "</b><i>" + std::string(to_text(c.component_type)) + "</i><em>" + status_words(l.effective) + "</em>";
    if (l.effective == ComponentStatus::Degraded && c.status == ComponentStatus::Operational) {
      std::set<ComponentId> failing;
      for (const auto& d : velkin_engine::failing_dependencies(fresh, c)) failing.insert(d);
      out += "<u>via " + names(state, failing) + "</u>";
    }
    out += "<s>";
    const auto source = source_of.find(c.component_id);
    const HeartbeatSource* s = source == source_of.end() ? nullptr : source->second;
    if (s != nullptr && s->last_seen_at) {
      const std::string text = s->last_seen_at->to_rfc3339();
      out += text.substr(0, 10) + " " + text.substr(11, 5);
    } else {
      out += "never";
    }
    if (s == nullptr || velkin_engine::is_overdue(*s, now)) out += " <b>overdue</b>";
    out += "</s>";
    // A bar without incidents is drawn by the style alone.
    const auto incidents = incidents_of.find(c.component_id);
    if (incidents == incidents_of.end()) {
      out += "<q>100.00%</q>\n";
    } else {
      const Uptime u = uptime_of(incidents->second, now);
      out += "<q class=x><b class=u>";
      incident_runs(out, u.worst);
      out += "</b>" + percent_text(u.percent) + "</q>\n";
    }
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

  // Incidents: open ones newest first; those resolved or cancelled in the last 14 days below.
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

  // Maintenance: active, then upcoming.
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

  // The most recent alerts.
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
      out += "<tr><td>" + a->rule_id.to_string().substr(0, 8) + "</td><td>" + names(state, {a->component_id}) +
             "</td><td class=\"" + status_class(a->status_seen) + "\"><span class=\"st\">" +
             status_words(a->status_seen) + "</span></td><td>";
      time_element(out, a->fired_at);
      out += "</td></tr>";
    }
    out += "</table></div>";
  }
  out += "</section></main></body></html>\n";
  return out;
}

}  // namespace velkin_status_page
