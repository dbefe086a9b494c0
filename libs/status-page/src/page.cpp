#include "velkin_status_page/page.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "page_style.hpp"
#include "velkin_engine/incidents.hpp"
#include "velkin_reports/severity.hpp"

namespace velkin_status_page {

using namespace velkin_contracts;

namespace {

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

// The names, escaped, joined by commas.
std::string names(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& name : list) {
    if (!out.empty()) out += ", ";
    escape(out, name);
  }
  return out;
}

void incident_article(std::string& out, const PageIncident& i) {
  out += "<article class=\"incident v" + std::to_string(static_cast<int>(i.severity)) + "\"><h3>";
  escape(out, i.title);
  out += "</h3><div class=\"muted\"><span class=\"sev\">" + std::string(to_text(i.severity)) + "</span> · <b class=\"label\">" +
         std::string(label(i.status)) + "</b> · " + names(i.components) + " · opened ";
  time_element(out, i.started_at);
  out += "</div><ol class=\"timeline\">";
  for (const auto& entry : i.timeline) {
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
void banner(std::string& out, const std::vector<const PageComponent*>& listed) {
  ComponentStatus worst = ComponentStatus::Operational;
  std::size_t affected = 0;
  for (const PageComponent* l : listed) {
    if (l->effective == ComponentStatus::Disabled || l->effective == ComponentStatus::Operational) continue;
    if (affected++ == 0) worst = l->effective;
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
void component_row(std::string& out, const PageComponent& c) {
  out += "<li class=" + status_class(c.effective) + "><b>";
  escape(out, c.name);
  out += "</b><i>" + std::string(to_text(c.kind)) + "</i><em>" + status_words(c.effective) + "</em>";
  if (!c.via.empty()) out += "<u>via " + names(c.via) + "</u>";
  out += "<s>";
  if (c.last_beat) {
    const std::string text = c.last_beat->to_rfc3339();
    out += text.substr(0, 10) + " " + text.substr(11, 5);
  } else {
    out += "never";
  }
  if (c.overdue) out += " <b>overdue</b>";
  out += "</s>";
  // Uptime comes from incidents: a component failing now with none open has no figure to show,
  // rather than a false 100 %. A bar without incidents is drawn by the style alone.
  if (!c.uptime.known) {
    out += "<q class=x title=\"Uptime is derived from incidents, and no incident is open while this component is " +
           std::string(words(c.effective)) + "\">no data</q>\n";
  } else if (!c.uptime.incidents) {
    out += "<q>100.00%</q>\n";
  } else {
    out += "<q class=x><b class=u>";
    incident_runs(out, c.uptime.worst);
    out += "</b>" + percent_text(c.uptime.percent) + "</q>\n";
  }
}

// The components not operational one by one, worst first; the operational ones counted per kind.
void components_section(std::string& out, const std::vector<const PageComponent*>& listed) {
  out += "<section id=\"components\"><h2>Components</h2><div class=\"card\"><div class=\"head\"><span>Component</span>"
         "<span>Kind</span><span>Status</span><span>Cause</span><span>Last beat</span><span>Uptime, 90 days</span></div>";
  std::map<std::string_view, std::size_t> operational_by_kind;
  std::vector<const PageComponent*> operational;
  std::size_t rows = 0;
  for (const PageComponent* l : listed) {
    if (l->effective == ComponentStatus::Operational) {
      ++operational_by_kind[to_text(l->kind)];
      operational.push_back(l);
      continue;
    }
    if (rows % kRowsPerChunk == 0) out += rows == 0 ? "<ul class=\"list chunk\">" : "</ul><ul class=\"list chunk\">";
    ++rows;
    component_row(out, *l);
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
    for (const PageComponent* c : operational) {
      out += "<li>";
      escape(out, c->name);
      out += " <span class=\"muted\">" + std::string(to_text(c->kind)) + "</span></li>";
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
void incidents_section(std::string& out, const PageModel& model) {
  out += "<section id=\"incidents\"><h2>Open incidents</h2>";
  if (model.open.empty()) out += "<p class=\"muted\">No open incidents.</p>";
  for (const PageIncident& incident : model.open) incident_article(out, incident);
  out += "<h2>Resolved in the last 14 days</h2>";
  if (model.closed.empty()) out += "<p class=\"muted\">None.</p>";
  for (const PageIncident& incident : model.closed) incident_article(out, incident);
  out += "</section>";
}

// Active windows, then upcoming ones, by start.
void maintenance_section(std::string& out, const PageModel& model) {
  out += "<section id=\"maintenance\"><h2>Maintenance</h2>";
  if (model.windows.empty()) {
    out += "<p class=\"muted\">No maintenance is active or planned.</p>";
  } else {
    out += "<div class=\"scroll\"><table><tr><th>Component</th><th>Title</th><th>Start</th><th>End</th></tr>";
    for (const PageWindow& w : model.windows) {
      out += "<tr><td>" + names(w.components) + "</td><td>";
      escape(out, w.title);
      out += w.active ? " <b class=\"st s4\">active</b>" : "";
      out += "</td><td>";
      time_element(out, w.starts_at);
      out += "</td><td>";
      time_element(out, w.ends_at);
      out += "</td></tr>";
    }
    out += "</table></div>";
  }
  out += "</section>";
}

// The most recent alerts, each under its rule's name.
void alerts_section(std::string& out, const PageModel& model) {
  out += "<section id=\"alerts\"><h2>Recent alerts</h2>";
  if (model.alerts.empty()) {
    out += "<p class=\"muted\">No alerts have fired.</p>";
  } else {
    out += "<div class=\"scroll\"><table><tr><th>Rule</th><th>Component</th><th>Status</th><th>Fired</th></tr>";
    for (const PageAlert& a : model.alerts) {
      out += "<tr><td>";
      escape(out, a.rule);
      out += "</td><td>" + names(a.components) + "</td><td class=\"" + status_class(a.status_seen) +
             "\"><span class=\"st\">" + status_words(a.status_seen) + "</span></td><td>";
      time_element(out, a.fired_at);
      out += "</td></tr>";
    }
    out += "</table></div>";
  }
  out += "</section>";
}

}  // namespace

std::string render(const PageModel& model, const PageOptions& options) {
  // Worst first, then by name.
  std::vector<const PageComponent*> listed;
  listed.reserve(model.components.size());
  for (const PageComponent& c : model.components) listed.push_back(&c);
  std::stable_sort(listed.begin(), listed.end(), [](const PageComponent* a, const PageComponent* b) {
    return velkin_reports::listed_before(a->effective, a->name, b->effective, b->name);
  });
  std::string out;
  out.reserve(16384 + listed.size() * 130);
  document_head(out, model.now, options);
  banner(out, listed);
  components_section(out, listed);
  incidents_section(out, model);
  maintenance_section(out, model);
  alerts_section(out, model);
  out += "</main></body></html>\n";
  return out;
}

std::string render(const VigilState& state, const Timestamp& now, const PageOptions& options) {
  return render(snapshot(state, now), options);
}

}  // namespace velkin_status_page
