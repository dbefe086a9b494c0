// components, incidents, alerts, rules and windows.
#include <algorithm>
#include <array>
#include <tuple>
#include <bit>
#include <cstring>
#include <set>

#include "brask_contracts/json/value.hpp"
#include "brask_contracts/visible_text.hpp"
#include "commands.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/incidents.hpp"
#include "velkin_notice_policy/inhibition.hpp"
#include "velkin_reports/severity.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

// An absent time becomes JSON null rather than an empty string.
Value time_or_null(const std::optional<Timestamp>& t) { return t ? Value(t->to_rfc3339()) : Value(); }

// The whole value goes out on one compact line; JSON listings always succeed once built.
int print_json(Output& out, const Value& value) {
  out.line(brask_contracts::json::to_compact(value));
  return kExitSuccess;
}

// Comma-separated in the set's order; identifiers missing from the document appear as their short
// form through append_name.
std::string names_of(const Fleet& fleet, const std::set<ComponentId>& ids) {
  std::string names;
  for (const auto& id : ids) {
    if (!names.empty()) names += ", ";
    fleet.append_name(names, id);
  }
  return names;
}

Value ids_of(const std::set<ComponentId>& ids) {
  Value::Array array;
  for (const auto& id : ids) array.emplace_back(id.to_string());
  return array;
}

// The last status change of an incident: its timeline's last entry, or its start.
Timestamp last_change(const Incident& incident) {
  // An incident with an empty timeline counts its start as the last change.
  return incident.timeline.empty() ? incident.started_at : incident.timeline.back().at;
}

// The columns of the component listing, in the order shown.
enum Column : std::size_t { kName, kKind, kEffective, kRaw, kLastBeat, kDependsOn, kId, kColumns };
// Header texts, indexed by Column; their byte lengths are the starting widths of the columns.
constexpr std::array<std::string_view, kColumns> kHeaders = {"NAME", "KIND", "EFFECTIVE", "RAW",
                                                              "LAST BEAT", "DEPENDS ON", "ID"};
// The columns left out first, one after another, while a line is wider than the terminal.
constexpr std::array<Column, 5> kLeftOut = {kRaw, kKind, kDependsOn, kId, kLastBeat};

// Whether the component at `at` has the labels the listing asks for.
bool selected(const Fleet& fleet, const LabelSelector& selector, std::size_t at) {
  // An empty selector selects every component without looking up its details.
  return selector.terms.empty() || selector.matches(details_of(fleet.details(), fleet.id_at(at)));
}

// What one row of the listing shows, gathered once: the component's position in the document's
// order, its kind, its last beat as an age, its short identifier, and where its dependencies' names
// (joined, with their display width) lie in `Gathered::joined`.
struct Row {
  std::size_t at;
  ComponentType kind;  // kept here: the rows are written in another order than the records lie
  std::string beat;
  std::string id;
  // A half-open byte range into Gathered::joined, and the display width of that text including
  // separators.
  std::size_t joined_begin, joined_end, joined_width;
};

struct Gathered {
  std::vector<Row> rows;
  std::string joined;  // every row's dependencies, one after another
};

// One row's cells: each column's text and display width, cut to the widest a cell is shown.
struct Cells {
  std::array<std::string_view, kColumns> text;
  std::array<std::size_t, kColumns> width;
  std::array<std::string, kColumns> cut;  // where a cut text is kept
};

void cells_of(const Fleet& fleet, const Gathered& g, const Row& row, Cells& cells) {
  cells.text = {fleet.shown_name_at(row.at),
                to_text(row.kind),
                velkin_contracts::words(fleet.effective()[row.at]),
                velkin_contracts::words(fleet.stored_at(row.at)),
                row.beat,
                std::string_view(g.joined).substr(row.joined_begin, row.joined_end - row.joined_begin),
                row.id};
  // Byte length serves as width for the ASCII columns; the name and dependency widths are then
  // replaced with the widths measured when they were gathered.
  for (std::size_t c = 0; c < kColumns; ++c) cells.width[c] = cells.text[c].size();  // ASCII but for names
  cells.width[kName] = fleet.shown_width_at(row.at);
  cells.width[kDependsOn] = row.joined_width;
  // Only the name and dependency columns go through fit, which gives back the text and width to
  // show.
  for (const std::size_t c : {kName, kDependsOn}) {
    std::tie(cells.text[c], cells.width[c]) = fit(cells.text[c], cells.width[c], cells.cut[c]);
  }
}

int list_components_json(const Fleet& fleet, const Settings& settings, const LabelSelector& selector, Output& out) {
  struct Entry {
    std::size_t at;
    const VigilComponent* component;
    ComponentStatus effective;
  };
  std::vector<Entry> entries;
  // i follows the map's iteration order, the same order in which the Fleet's per-position vectors
  // were filled, so it indexes effective() directly.
  std::size_t i = 0;
  for (const auto& [id, component] : fleet.state().components) {
    const ComponentStatus effective = fleet.effective()[i];
    // The status filter and the label selector must both pass.
    if ((!settings.status || effective == *settings.status) && selected(fleet, selector, i)) {
      entries.push_back({i, &component, effective});
    }
    ++i;
  }
  // Stable, so components that listed_before treats as tied keep document order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return velkin_reports::listed_before(a.effective, a.component->name, b.effective, b.component->name);
  });
  Value::Array array;
  array.reserve(entries.size());
  for (const Entry& e : entries) {
    // raw is the stored status; last_beat is null when no source of the component has been seen;
    // depends_on lists identifiers, not names.
    array.emplace_back(Value::Object{{"id", e.component->component_id.to_string()},
                                     {"name", e.component->name},
                                     {"kind", std::string(to_text(e.component->component_type))},
                                     {"effective", std::string(to_text(e.effective))},
                                     {"raw", std::string(to_text(fleet.stored_at(e.at)))},
                                     {"last_beat", time_or_null(fleet.last_beat_at(e.at))},
                                     {"overdue", fleet.overdue_at(e.at)},
                                     {"depends_on", ids_of(e.component->dependencies)}});
  }
  return print_json(out, Value(std::move(array)));
}

}  // namespace

int list_components(const Fleet& fleet, const Settings& settings, Output& out) {
  // An unparsable selector ends the command with failure before any output.
  const auto selector = parse_selector(settings.selector);
  if (!selector) {
    std::fprintf(stderr, "velkin: %s\n", selector.error().c_str());
    return kExitFailure;
  }
  // JSON output takes its own path with the same filters, ordered by listed_before instead of the
  // key sort below.
  if (settings.json) return list_components_json(fleet, settings, *selector, out);
  // Large fleets list tens of thousands of rows. One walk in the document's order (the order of
  // its memory, too) gathers what each row shows; the rows are then ordered worst first, by name
  // and by identifier, measured and written from what was gathered, without going back to the
  // records.
  const auto& components = fleet.state().components;
  Gathered g;
  // The sort key of each kept row: the rank of its effective status, the name's head as two
  // integers, and the row's index in g.rows.
  struct Key {
    std::uint64_t prefix[2];  // the shown name's first sixteen bytes, in byte order
    std::size_t rank;
    std::size_t row;
  };
  std::vector<Key> keys;
  g.rows.reserve(components.size());
  keys.reserve(components.size());
  constexpr std::size_t kAhead = 8;  // records fetched ahead of their use: they lie apart in memory
  for (std::size_t at = 0; at < components.size(); ++at) {
    // Prefetches the record eight positions ahead, whether or not that one will be kept.
    if (at + kAhead < components.size()) __builtin_prefetch(&fleet.component_at(at + kAhead));
    const ComponentStatus effective = fleet.effective()[at];
    // Filtered components get no row and no key, so row indexes differ from positions.
    if (settings.status && effective != *settings.status) continue;
    if (!selected(fleet, *selector, at)) continue;
    const VigilComponent& component = fleet.component_at(at);
    const auto& last = fleet.last_beat_at(at);
    // A component with no seen beat shows never; joined_begin starts at the current end of joined.
    Row& row = g.rows.emplace_back(
        Row{at, component.component_type, last ? age(fleet.now(), *last) : "never", short_id(fleet.id_at(at)), g.joined.size(), 0, 0});
    for (const auto& dependency : component.dependencies) {
      // A separator goes in only when this row already has text, so the first dependency has none;
      // its two characters count toward the width.
      if (g.joined.size() != row.joined_begin) {
        g.joined += ", ";
        row.joined_width += 2;
      }
      // Known dependencies reuse the stored shown name and width; unknown ones show an
      // eight-character short identifier.
      if (const auto position = fleet.position(dependency)) {
        g.joined += fleet.shown_name_at(*position);
        row.joined_width += fleet.shown_width_at(*position);
      } else {
        const std::string shown = short_id(dependency);
        g.joined += shown;
        row.joined_width += shown.size();
      }
    }
    row.joined_end = g.joined.size();
    // The order of velkin_reports::listed_before on the shown name, with its first bytes in the
    // key: comparing names in the records is what costs on a large fleet.
    const std::string_view name = fleet.shown_name_at(at);
    // rows.size() - 1 is the row just added.
    Key& key = keys.emplace_back(Key{{0, 0}, velkin_reports::worst_first_rank(effective), g.rows.size() - 1});
    char head[16] = {};
    // Names shorter than sixteen bytes are padded with zero bytes, so api sorts before apis.
    std::memcpy(head, name.data(), std::min(name.size(), sizeof head));
    static_assert(std::endian::native == std::endian::little, "the swap below makes a little-endian load big-endian");
    for (std::size_t half = 0; half < 2; ++half) {
      std::memcpy(&key.prefix[half], head + 8 * half, 8);
      // Byte-swapping puts the name's first byte in the most significant position, so comparing
      // the integers orders like comparing the bytes as unsigned values: for api, the byte of a
      // lands on top.
      key.prefix[half] = std::byteswap(key.prefix[half]);
    }
  }
  // Rank first, lower before higher, then the sixteen-byte heads; only names whose heads are equal
  // are compared in full, and equal names fall back to document position.
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
    const std::size_t at_a = g.rows[a.row].at;
    const std::size_t at_b = g.rows[b.row].at;
    if (const int order = fleet.shown_name_at(at_a).compare(fleet.shown_name_at(at_b)); order != 0) return order < 0;
    return at_a < at_b;  // one name: identifier order
  });
  // Each column as wide as its widest cell, headers included.
  std::array<std::size_t, kColumns> widths{};
  for (std::size_t c = 0; c < kColumns; ++c) widths[c] = kHeaders[c].size();
  Cells cells;
  // A first pass over every kept row sizes the columns from the same cells the second pass writes,
  // so cut cells count at their cut width.
  for (const Row& row : g.rows) {
    cells_of(fleet, g, row, cells);
    for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], cells.width[c]);
  }
  // As many columns as the terminal has room for, unless every one is asked for.
  std::array<bool, kColumns> shown;
  shown.fill(true);
  // Without a known width, or with wide set, every column stays.
  if (const auto room = out.width(); room && !settings.wide) {
    auto line_width = [&] {
      std::size_t sum = 0;
      for (std::size_t c = 0; c < kColumns; ++c) sum += shown[c] ? widths[c] + 2 : 0;
      // Each shown column adds its width plus two spaces, less the two after the last: widths 10
      // and 5 make 12 + 7 - 2 = 17.
      return sum - 2;
    };
    // Columns go in kLeftOut's order until the line fits or the list runs out; NAME and EFFECTIVE
    // are never left out, so a line can still be wider than the room.
    for (const Column c : kLeftOut) {
      if (line_width() <= *room) break;
      shown[c] = false;
    }
  }
  // last becomes the rightmost shown column; NAME is always shown, so the search stops.
  std::size_t last = kColumns - 1;
  while (!shown[last]) --last;
  std::string line;
  auto write_line = [&](const Cells& cells_shown, ComponentStatus effective, bool painted) {
    line.clear();
    for (std::size_t c = 0; c <= last; ++c) {
      if (!shown[c]) continue;
      // Only the EFFECTIVE cell of a painted line gets its status colour.
      out.paint_into(line, cells_shown.text[c], painted && c == kEffective ? colour_of(effective) : Colour::None);
      // Padding makes up the difference to the column width plus a gap of two, and is left off
      // after the last column, so lines end without trailing spaces.
      if (c < last) line.append(widths[c] - cells_shown.width[c] + 2, ' ');
    }
    out.line(line);
  };
  Cells header;
  for (std::size_t c = 0; c < kColumns; ++c) {
    header.text[c] = kHeaders[c];
    header.width[c] = kHeaders[c].size();
  }
  // The header is written unpainted, so the status passed with it has no effect.
  write_line(header, ComponentStatus::Operational, false);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // Rows are visited in sorted order, scattered through g.rows, so the row eight keys ahead is
    // prefetched.
    if (k + kAhead < keys.size()) __builtin_prefetch(&g.rows[keys[k + kAhead].row]);
    const Row& row = g.rows[keys[k].row];
    cells_of(fleet, g, row, cells);
    write_line(cells, fleet.effective()[row.at], true);
  }
  return kExitSuccess;
}

int list_incidents(const Fleet& fleet, const Settings& settings, Output& out) {
  std::vector<const Incident*> incidents;
  for (const auto& [id, incident] : fleet.state().incidents) {
    // Without all, only open incidents are listed.
    if (settings.all || velkin_engine::is_open(incident.status)) incidents.push_back(&incident);
  }
  // Newest start first; stable, so equal starts keep the map's order.
  std::stable_sort(incidents.begin(), incidents.end(),
                   [](const Incident* a, const Incident* b) { return a->started_at > b->started_at; });
  if (settings.json) {
    Value::Array array;
    for (const Incident* i : incidents) {
      array.emplace_back(Value::Object{{"id", i->incident_id.to_string()},
                                       {"title", i->title},
                                       {"severity", std::string(to_text(i->severity))},
                                       {"status", std::string(to_text(i->status))},
                                       {"components", ids_of(i->affected_components)},
                                       {"started_at", i->started_at.to_rfc3339()},
                                       {"last_change_at", last_change(*i).to_rfc3339()}});
    }
    return print_json(out, Value(std::move(array)));
  }
  std::vector<Cell> rows;
  for (const Incident* i : incidents) {
    // rows is flat: each incident adds seven cells, one per header.
    rows.insert(rows.end(), {{short_id(i->incident_id)},
                    {std::string(to_text(i->severity))},
                    {std::string(label(i->status))},
                    {names_of(fleet, i->affected_components)},
                    {age(fleet.now(), i->started_at)},
                    {age(fleet.now(), last_change(*i))},
                    {i->title}});
  }
  out.table({"ID", "SEVERITY", "STATUS", "COMPONENTS", "OPENED", "CHANGED", "TITLE"}, std::move(rows));
  return kExitSuccess;
}

int list_alerts(const Fleet& fleet, const Settings& settings, Output& out) {
  // since saturates rather than overflowing, and an alert fired exactly at since is kept, because
  // only those before it are dropped.
  const Timestamp since = fleet.now().saturating_add_seconds(-settings.since_seconds);
  std::vector<const AlertEvent*> alerts;
  for (const auto& alert : fleet.state().alerts) {
    if (!alert.fired_at.is_before(since)) alerts.push_back(&alert);
  }
  // Newest first; equal fire times keep the state's order.
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const AlertEvent* a, const AlertEvent* b) { return a->fired_at > b->fired_at; });
  // Of an outage under way, the dependency whose outage (or maintenance) holds its notices, as
  // velkind holds them.
  const velkin_engine::SourceIndex sources(fleet.state());
  const velkin_notice_policy::Threads told = velkin_notice_policy::Inhibition::told_as_the_state_says(fleet.state(), fleet.now());
  const std::set<ComponentId> heard;
  // The inhibition is built from the state alone, with an empty heard set, at fleet.now().
  const velkin_notice_policy::Inhibition inhibition(fleet.state(), sources, told, heard, fleet.now());
  const auto held_by = [&](const AlertEvent* a) -> std::optional<ComponentId> {
    const auto position = fleet.position(a->component_id);
    // No root is named for an alert whose component is missing from the document or whose
    // effective status is not alertable.
    if (!position || !velkin_engine::is_alertable(fleet.effective()[*position])) return std::nullopt;
    return inhibition.root_of(a->component_id);
  };
  if (settings.json) {
    Value::Array array;
    for (const AlertEvent* a : alerts) {
      const auto root = held_by(a);
      array.emplace_back(Value::Object{{"id", a->alert_id.to_string()},
                                       {"rule", a->rule_id.to_string()},
                                       {"component", a->component_id.to_string()},
                                       {"status_seen", std::string(to_text(a->status_seen))},
                                       {"severity", std::string(to_text(a->severity))},
                                       {"fired_at", a->fired_at.to_rfc3339()},
                                       {"held_by", root ? Value(root->to_string()) : Value()}});
    }
    return print_json(out, Value(std::move(array)));
  }
  std::vector<std::optional<ComponentId>> roots;
  for (const AlertEvent* a : alerts) roots.push_back(held_by(a));
  // HELD BY only when a notice is held.
  const bool any_held = std::any_of(roots.begin(), roots.end(), [](const auto& root) { return root.has_value(); });
  std::vector<Cell> rows;
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    const AlertEvent* a = alerts[i];
    rows.insert(rows.end(), {{age(fleet.now(), a->fired_at)},
                             {short_id(a->rule_id)},
                             {fleet.name_of(a->component_id)},
                             {std::string(velkin_contracts::words(a->status_seen)), colour_of(a->status_seen)},
                             {std::string(to_text(a->severity))},
                             {a->fired_at.to_rfc3339()}});
    // When the column is shown, every row gets a seventh cell, empty for alerts not held, so cells
    // stay in step with the headers.
    if (any_held) rows.push_back({roots[i] ? fleet.name_of(*roots[i]) : std::string()});
  }
  std::vector<std::string> headers{"FIRED", "RULE", "COMPONENT", "STATUS SEEN", "SEVERITY", "AT"};
  if (any_held) headers.emplace_back("HELD BY");
  out.table(headers, std::move(rows));
  return kExitSuccess;
}

int list_rules(const Fleet& fleet, const Settings& settings, Output& out) {
  // Rules that never fired have no entry, and fired gives nullopt for them.
  const auto last_fired = velkin_engine::latest_firing_by_rule(fleet.state().alerts);
  auto fired = [&](const AlertRule& rule) -> std::optional<Timestamp> {
    const auto it = last_fired.find(rule.rule_id);
    return it == last_fired.end() ? std::nullopt : std::optional(it->second);
  };
  if (settings.json) {
    Value::Array array;
    for (const auto& rule : fleet.state().rules) {
      array.emplace_back(Value::Object{{"id", rule.rule_id.to_string()},
                                       {"name", rule.name},
                                       {"component", rule.component_id.to_string()},
                                       {"trigger", std::string(to_text(rule.trigger_at))},
                                       {"severity", std::string(to_text(rule.severity))},
                                       {"cooldown_seconds", rule.cooldown_seconds},
                                       {"enabled", rule.enabled},
                                       {"last_fired_at", time_or_null(fired(rule))}});
    }
    return print_json(out, Value(std::move(array)));
  }
  std::vector<Cell> rows;
  for (const auto& rule : fleet.state().rules) {
    const auto last = fired(rule);
    // The trigger reads as its status words with or worse; the cooldown is shown in seconds.
    rows.insert(rows.end(), {{fleet.name_of(rule.component_id)},
                    {std::string(velkin_contracts::words(rule.trigger_at)) + " or worse"},
                    {std::string(to_text(rule.severity))},
                    {std::to_string(rule.cooldown_seconds) + "s"},
                    {rule.enabled ? "yes" : "no"},
                    {last ? age(fleet.now(), *last) : "never"},
                    {short_id(rule.rule_id)}});
  }
  out.table({"COMPONENT", "TRIGGER", "SEVERITY", "COOLDOWN", "ENABLED", "LAST FIRED", "ID"}, std::move(rows));
  return kExitSuccess;
}

int list_windows(const Fleet& fleet, const Settings& settings, Output& out) {
  // Active, then upcoming, then past; each by start.
  auto phase = [&](const MaintenanceWindow& w) {
    // Yields 0 when active at now, 1 when now is before the start, and 2 otherwise; the value also
    // indexes kPhases.
    return w.active_at(fleet.now()) ? 0 : fleet.now().is_before(w.starts_at) ? 1 : 2;
  };
  std::vector<const MaintenanceWindow*> windows;
  for (const auto& w : fleet.state().windows) {
    // Past windows appear only with all.
    if (settings.all || phase(w) < 2) windows.push_back(&w);
  }
  // Phase first, then start time, earlier first; stable for equal starts.
  std::stable_sort(windows.begin(), windows.end(), [&](const MaintenanceWindow* a, const MaintenanceWindow* b) {
    return phase(*a) != phase(*b) ? phase(*a) < phase(*b) : a->starts_at < b->starts_at;
  });
  static constexpr const char* kPhases[] = {"active", "upcoming", "past"};
  if (settings.json) {
    Value::Array array;
    for (const MaintenanceWindow* w : windows) {
      array.emplace_back(Value::Object{{"id", w->window_id.to_string()},
                                       {"title", w->title},
                                       {"components", ids_of(w->affected_components)},
                                       {"starts_at", w->starts_at.to_rfc3339()},
                                       {"ends_at", w->ends_at.to_rfc3339()},
                                       {"phase", kPhases[phase(*w)]}});
    }
    return print_json(out, Value(std::move(array)));
  }
  std::vector<Cell> rows;
  for (const MaintenanceWindow* w : windows) {
    // Only active windows are painted, in blue.
    rows.insert(rows.end(), {{kPhases[phase(*w)], phase(*w) == 0 ? Colour::Blue : Colour::None},
                    {names_of(fleet, w->affected_components)},
                    {w->title},
                    {w->starts_at.to_rfc3339()},
                    {w->ends_at.to_rfc3339()},
                    {short_id(w->window_id)}});
  }
  out.table({"PHASE", "COMPONENT", "TITLE", "START", "END", "ID"}, std::move(rows));
  return kExitSuccess;
}

}  // namespace velkin
