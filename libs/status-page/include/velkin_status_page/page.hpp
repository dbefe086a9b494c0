// The status page: one self-contained HTML document of a fleet at an instant. It loads nothing
// from outside (inline CSS and SVG, no script, a Content-Security-Policy that forbids every
// outside load) and escapes every text that came from a user.
//
// It shows what `velkinctl status` would show at that instant (the freshness pass is applied in
// a view; the document is not changed): a banner with the worst effective status, the
// components worst first (the operational ones counted per kind, their full list folded), open
// incidents with their timelines and those resolved or cancelled in the last 14 days,
// maintenance windows, the latest alerts, and 90 days of uptime per component derived from
// its incidents.
//
// What it shows is first taken from the document (a PageModel, holding its own copies), then
// rendered: a program that owns a large document takes it a slice of components at a time,
// between its other work, and renders it elsewhere.
//
//   PageSnapshot snapshot(state, now);
//   while (!snapshot.add_components(state, sources, 2048)) {}   // commits may go on in between
//   const std::string html = render(snapshot.take(), options);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_engine/sources.hpp"

namespace velkin_status_page {

struct PageOptions {
  std::int64_t refresh_seconds = 0;  // a browser loads the page again this often; 0 for never
};

inline constexpr int kUptimeDays = 90;

// A component's 90 days of uptime as derived from its incidents: the worst severity open each
// day (-1: none), oldest first, and the share of the time no incident was open; or no figure at
// all, for a component failing now with no incident open (rather than a false 100 %).
struct Uptime {
  bool known = true;
  bool incidents = false;
  std::array<int, kUptimeDays> worst{};
  double percent = 100;
};

struct PageComponent {
  std::string name;
  velkin_contracts::ComponentType kind = velkin_contracts::ComponentType::Api;
  velkin_contracts::ComponentStatus effective = velkin_contracts::ComponentStatus::Operational;
  std::vector<std::string> via;  // the failing dependencies that degrade an operational component
  std::optional<velkin_contracts::Timestamp> last_beat;
  bool overdue = false;
  Uptime uptime;
};

struct PageIncident {
  std::string title;  // in words: "orders-db: major outage" for "orders-db is MajorOutage"
  velkin_contracts::IncidentSeverity severity = velkin_contracts::IncidentSeverity::Minor;
  velkin_contracts::IncidentStatus status = velkin_contracts::IncidentStatus::Open;
  std::vector<std::string> components;
  velkin_contracts::Timestamp started_at;
  std::vector<velkin_contracts::TimelineEntry> timeline;  // in the order of their instants
};

struct PageWindow {
  std::vector<std::string> components;
  std::string title;
  velkin_contracts::Timestamp starts_at, ends_at;
  bool active = false;
};

struct PageAlert {
  std::string rule;  // its name, or the first digits of its identifier when it is gone
  std::vector<std::string> components;
  velkin_contracts::ComponentStatus status_seen = velkin_contracts::ComponentStatus::Degraded;
  velkin_contracts::Timestamp fired_at;
};

struct PageModel {
  velkin_contracts::Timestamp now;
  std::vector<PageComponent> components;    // in identifier order
  std::vector<PageIncident> open, closed;   // newest first; closed: in the last 14 days
  std::vector<PageWindow> windows;          // active and upcoming, by start
  std::vector<PageAlert> alerts;            // the latest, newest first
};

// Takes a PageModel from a document: all but the components when made, then the components a
// slice at a time. The same document each time, with no component, source, incident or window
// added or removed since it was made (else make a new one).
class PageSnapshot {
 public:
  PageSnapshot(const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& now);
  // Adds up to `count` more components (in identifier order); true once every one is in.
  bool add_components(const velkin_contracts::VigilState& state, const velkin_engine::SourceIndex& sources,
                      std::size_t count);
  [[nodiscard]] PageModel take() { return std::move(model_); }

 private:
  PageModel model_;
  // Of each component, the incidents that count for its uptime (not cancelled): their spans and
  // severities, and whether one is open.
  struct Span {
    std::int64_t from, to;
    int severity;
    bool open;
  };
  std::map<velkin_contracts::ComponentId, std::vector<Span>> incidents_of_;
  std::optional<velkin_contracts::ComponentId> last_;
  std::optional<velkin_engine::StatusLookup> statuses_;
};

// The model of the whole document at once.
[[nodiscard]] PageModel snapshot(const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& now);

[[nodiscard]] std::string render(const PageModel& model, const PageOptions& options = {});
[[nodiscard]] std::string render(const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& now,
                                 const PageOptions& options = {});

}  // namespace velkin_status_page
