/*
 * Opens connections only to stores whose schema is at the latest migration, runs the migrations,
 * and moves a whole fleet between the store and its in-memory form. Writes go through CopyRows,
 * which builds COPY text data for each table. Reads turn each column back into the state's types
 * and fail on the first value that does not fit. Import, state edits and mute edits lock every
 * fleet table in one transaction, rewrite them and count the generation up as a whole rewrite, so
 * sessions that follow the generation read the fleet anew. append_alerts, next_generation and
 * read_changes serve the sessions' partial writes and reads, each inside a transaction the caller
 * opened.
 */
#include "velkin_pg_store/pg_store.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "fleet_tables.hpp"
#include "migrations.hpp"
#include "velkin_contracts/details_json.hpp"
#include "velkin_contracts/notify_targets.hpp"

namespace velkin_pg_store {

using namespace velkin_contracts;

namespace {

// "'a', 'b', ..." of the texts.
template <class Texts>
std::string quoted_list(const Texts& texts) {
  // Example: {"a", "b"} gives "'a', 'b'", and no texts give an empty string; the texts are not
  // escaped.
  std::string out;
  for (const std::string_view t : texts) out += (out.empty() ? "'" : ", '") + std::string(t) + "'";
  return out;
}

// A migration's SQL with the text forms of the enumerations it names in place of "{{Name}}".
std::string sql_of(std::string_view sql) {
  std::vector<std::string_view> tags, unreferenced;
  // Every target tag goes in the first list, and tags with no reference field also go in the
  // second.
  for (const TargetVariant& v : kTargetVariants) {
    tags.push_back(v.tag);
    if (v.reference_field.empty()) unreferenced.push_back(v.tag);
  }
  const std::pair<std::string_view, std::string> words[] = {
      {"{{ComponentType}}", quoted_list(EnumTexts<ComponentType>::kTexts)},
      {"{{ComponentStatus}}", quoted_list(EnumTexts<ComponentStatus>::kTexts)},
      {"{{IncidentSeverity}}", quoted_list(EnumTexts<IncidentSeverity>::kTexts)},
      {"{{IncidentStatus}}", quoted_list(EnumTexts<IncidentStatus>::kTexts)},
      {"{{NotifyTarget}}", quoted_list(tags)},
      {"{{NotifyTarget without a reference}}", quoted_list(unreferenced)},
  };
  std::string out(sql);
  for (const auto& [name, list] : words) {
    // The search resumes after the inserted list, so a list that contains the name is never
    // replaced again; every occurrence is replaced.
    for (auto at = out.find(name); at != std::string::npos; at = out.find(name, at + list.size())) {
      out.replace(at, name.size(), list);
    }
  }
  return out;
}

// The lock that keeps two migrations from running at once (any number, the same everywhere).
constexpr std::string_view kMigrationLock = "SELECT pg_advisory_xact_lock(7170657170)";

// Rows in COPY's text format.
class CopyRows {
 public:
  // Backslash, tab, newline and carriage return are escaped as COPY's text format needs, so a tab
  // becomes a backslash and "t"; all other bytes pass as they are.
  CopyRows& text(std::string_view value) {
    separate();
    for (const char c : value) {
      if (c == '\\' || c == '\t' || c == '\n' || c == '\r') data_ += '\\';
      data_ += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c;
    }
    return *this;
  }
  // copy_bytes already escapes for COPY, so the value does not go through text.
  CopyRows& bytes(std::string_view value) {
    separate();
    data_ += copy_bytes(value);
    return *this;
  }
  template <class Id>
  CopyRows& id(const Id& value) {
    return text(value.to_string());
  }
  CopyRows& number(std::int64_t value) { return text(std::to_string(value)); }
  // Kept apart from number so that values beyond the signed range keep their value.
  CopyRows& unsigned_number(std::uint64_t value) { return text(std::to_string(value)); }
  CopyRows& instant(const Timestamp& at) { return number(at.unix_seconds()); }
  CopyRows& flag(bool value) { return text(value ? "t" : "f"); }
  // COPY reads \N as NULL, which a value passed through text can never spell, because its
  // backslash is doubled.
  CopyRows& null() {
    separate();
    data_ += "\\N";
    return *this;
  }
  // Every row must end here, so that the next field starts without a tab.
  void end() {
    data_ += '\n';
    first_ = true;
  }
  [[nodiscard]] const std::string& data() const { return data_; }

 private:
  // A tab goes before every field except a row's first.
  void separate() {
    if (!first_) data_ += '\t';
    first_ = false;
  }
  std::string data_;
  bool first_ = true;
};

// The whole text must be a number: "12x", an empty text and values beyond the 64-bit range fail.
std::expected<std::int64_t, std::string> int_of(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected("not a whole number: " + std::string(text));
  return value;
}

// A minus sign fails here as well, since the value is read unsigned.
std::expected<std::uint64_t, std::string> uint_of(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected("not a sequence: " + std::string(text));
  return value;
}

template <class Id>
std::expected<Id, std::string> id_of(std::string_view text) {
  auto id = Id::from_str(text);
  if (!id) return std::unexpected(id.error().message());
  return *id;
}

template <class E>
std::expected<E, std::string> enum_of(std::string_view text) {
  const auto value = from_text<E>(text);
  if (!value) return std::unexpected(unknown_variant_message<E>(text));
  return *value;
}

// A NULL reference is passed on as an empty string.
std::expected<NotifyTarget, std::string> target_of(std::string_view tag, const Rows& rows, int row, int column) {
  const auto variant = variant_tagged(tag);
  if (!variant) return std::unexpected("unknown target " + std::string(tag));
  return make_target(*variant, rows.null(row, column) ? std::string() : rows.bytes(row, column));
}

// Declares var and var_result, so each name can be used once per scope; a failure returns its
// error at once.
#define TRY_STORE(var, expr)                                       \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// The schema's version; 0 before the first migration.
std::expected<int, std::string> version_of(Connection& db) {
  // to_regclass gives NULL for a table that does not exist, so a store never migrated reads as
  // version 0.
  TRY_STORE(rows, db.query("SELECT to_regclass('velkin_migrations') IS NOT NULL"));
  if (rows.text(0, 0) != "t") return 0;
  TRY_STORE(latest, db.query("SELECT coalesce(max(version), 0) FROM velkin_migrations"));
  // The highest applied version; text that does not parse reads as 0.
  return static_cast<int>(int_of(latest.text(0, 0)).value_or(0));
}

}  // namespace

// Any other version fails, whether older or newer: with the store at 3 and the latest migration at
// 5, the message asks for a migrate run.
std::expected<Connection, std::string> open_current(const std::string& url) {
  TRY_STORE(db, Connection::open(url));
  TRY_STORE(version, version_of(db));
  // With no migrations the latest version is 0, which a store never migrated matches.
  const int latest = migrations().empty() ? 0 : migrations().back().version;
  if (version != latest) {
    return std::unexpected("the store's schema is at version " + std::to_string(version) + ", not " +
                           std::to_string(latest) + ": run velkind --store URL --migrate");
  }
  return db;
}

namespace {

// The tables that a whole rewrite empties and refills; mutes and the generation row are not among
// them.
constexpr std::string_view kTables = "components, component_dependencies, sources, metadata_allowlist, incidents, "
                                     "incident_components, incident_timeline, rules, alerts, windows, window_components, "
                                     "component_details";

// The fleet held against every other writer and reader, its generation first (where writers
// that change only some rows begin), then the tables.
const std::string kHoldFleet = "LOCK TABLE velkin_generation, " + std::string(kTables) + " IN ACCESS EXCLUSIVE MODE";

// A target is written as its tag, followed by its reference as bytes when it has one, and NULL
// otherwise.
CopyRows& target_row(CopyRows& rows, const NotifyTarget& t) {
  rows.text(kTargetVariants[variant_of(t)].tag);
  const auto reference = reference_of(t);
  return reference ? rows.bytes(*reference) : rows.null();
}

// The position is the alert's index in state.alerts, and reads give it back through ORDER BY
// position.
void alert_row(CopyRows& rows, std::size_t position, const AlertEvent& a) {
  rows.number(static_cast<std::int64_t>(position)).id(a.alert_id).id(a.rule_id).id(a.component_id)
      .text(to_text(a.status_seen)).text(to_text(a.severity)).instant(a.fired_at);
  target_row(rows, a.target).flag(a.acknowledged).end();
}

}  // namespace

// Appends the stored alerts from position `first` on to state.alerts, in position order. Indexes
// match positions only when state already holds exactly `first` alerts.
std::expected<void, std::string> append_alerts_from(Connection& db, VigilState& state, std::size_t first) {
  TRY_STORE(alerts, db.query("SELECT alert_id, rule_id, component_id, status_seen, severity, fired_at, target, "
                             "target_reference, acknowledged FROM alerts WHERE position >= $1 ORDER BY position",
                             {std::to_string(first)}));
  state.alerts.reserve(state.alerts.size() + static_cast<std::size_t>(alerts.count()));
  for (int r = 0; r < alerts.count(); ++r) {
    AlertEvent a;
    TRY_STORE(id, id_of<AlertId>(alerts.text(r, 0)));
    a.alert_id = id;
    TRY_STORE(rule, id_of<RuleId>(alerts.text(r, 1)));
    a.rule_id = rule;
    TRY_STORE(component, id_of<ComponentId>(alerts.text(r, 2)));
    a.component_id = component;
    TRY_STORE(seen, enum_of<ComponentStatus>(alerts.text(r, 3)));
    a.status_seen = seen;
    TRY_STORE(severity, enum_of<IncidentSeverity>(alerts.text(r, 4)));
    a.severity = severity;
    TRY_STORE(fired, int_of(alerts.text(r, 5)));
    a.fired_at = Timestamp::from_unix_seconds(fired);
    TRY_STORE(target, target_of(alerts.text(r, 6), alerts, r, 7));
    a.target = std::move(target);
    // Booleans come back as "t" or "f"; anything other than "t" reads as false.
    a.acknowledged = alerts.text(r, 8) == "t";
    state.alerts.push_back(std::move(a));
  }
  return {};
}

// details[id] makes an entry for each row. Labels are parsed as JSON, and a NULL slo leaves the
// slo unset.
std::expected<FleetDetails, std::string> read_details(Connection& db) {
  TRY_STORE(rows, db.query("SELECT component_id, labels, owner, description, display_name, slo FROM component_details"));
  FleetDetails details;
  for (int r = 0; r < rows.count(); ++r) {
    TRY_STORE(id, id_of<ComponentId>(rows.text(r, 0)));
    ComponentDetails& d = details[id];
    brask_contracts::json::Reader reader(rows.text(r, 1));
    auto labels = read_labels(reader);
    if (!labels) return std::unexpected("component_details: " + brask_contracts::json::describe(rows.text(r, 1), labels.error()));
    d.labels = std::move(*labels);
    d.owner = rows.text(r, 2);
    d.description = rows.text(r, 3);
    d.display_name = rows.text(r, 4);
    if (!rows.null(r, 5)) {
      auto slo = parse_slo(rows.text(r, 5));
      if (!slo) return std::unexpected("component_details: " + slo.error());
      d.slo = *slo;
    }
  }
  return details;
}

std::expected<std::vector<Mute>, std::string> read_mutes(Connection& db) {
  // Ordered by id, so the mutes come back in a stable order.
  TRY_STORE(rows, db.query("SELECT entry FROM mutes ORDER BY id"));
  std::vector<Mute> mutes;
  for (int r = 0; r < rows.count(); ++r) {
    brask_contracts::json::Reader reader(rows.text(r, 0));
    auto mute = read_mute(reader);
    if (!mute) return std::unexpected("mutes: " + brask_contracts::json::describe(rows.text(r, 0), mute.error()));
    mutes.push_back(std::move(*mute));
  }
  return mutes;
}

namespace {

// Runs in the caller's transaction: every mute is deleted and the list is written again, one
// INSERT per mute.
std::expected<void, std::string> write_mutes(Connection& db, const std::vector<Mute>& mutes) {
  if (auto emptied = db.run("DELETE FROM mutes"); !emptied) return emptied;
  for (const Mute& m : mutes) {
    const std::string entry = brask_contracts::json::to_compact(brask_contracts::json::Value(mute_json(m)));
    if (auto written = db.query("INSERT INTO mutes (id, entry) VALUES ($1, $2)", {m.id.to_string(), entry}); !written) {
      return std::unexpected(written.error());
    }
  }
  return {};
}

}  // namespace

// Details with nothing in them, or for components the state does not hold, are not written.
std::expected<void, std::string> write_details(Connection& db, const FleetDetails& details, const VigilState& state) {
  CopyRows rows;
  for (const auto& [id, d] : details) {
    if (d.empty() || !state.components.contains(id)) continue;
    rows.id(id).text(brask_contracts::json::to_compact(labels_json(d.labels))).text(d.owner).text(d.description)
        .text(d.display_name);
    (d.slo ? rows.text(slo_text(*d.slo)) : rows.null()).end();
  }
  // No rows means no COPY.
  if (rows.data().empty()) return {};
  if (auto copied = db.copy_in("COPY component_details (component_id, labels, owner, description, display_name, slo) "
                               "FROM STDIN",
                               rows.data());
      !copied) {
    return std::unexpected("component_details: " + copied.error());
  }
  return {};
}

// Every table's rows, in a transaction under way.
std::expected<VigilState, std::string> read_all(Connection& db) {
  // The reading runs in a lambda so that every failure gets the same prefix.
  VigilState state;
  auto read = [&]() -> std::expected<void, std::string> {
    TRY_STORE(components, db.query("SELECT component_id, contract_version, tenant_id, workspace_id, product_id, name, "
                                   "component_type, region, status, created_at, updated_at FROM components"));
    for (int r = 0; r < components.count(); ++r) {
      VigilComponent c;
      TRY_STORE(id, id_of<ComponentId>(components.text(r, 0)));
      c.component_id = id;
      TRY_STORE(version, int_of(components.text(r, 1)));
      c.contract_version = static_cast<std::uint16_t>(version);
      TRY_STORE(tenant, id_of<TenantId>(components.text(r, 2)));
      c.tenant_id = tenant;
      TRY_STORE(workspace, id_of<WorkspaceId>(components.text(r, 3)));
      c.workspace_id = workspace;
      auto slug = Slug::from(std::string(components.text(r, 4)));
      if (!slug) return std::unexpected(slug.error().message());
      c.product_id = *slug;
      // Free-form texts sit in bytea columns and are read back byte for byte.
      c.name = components.bytes(r, 5);
      TRY_STORE(type, enum_of<ComponentType>(components.text(r, 6)));
      c.component_type = type;
      if (!components.null(r, 7)) c.region = components.bytes(r, 7);
      TRY_STORE(status, enum_of<ComponentStatus>(components.text(r, 8)));
      c.status = status;
      TRY_STORE(created, int_of(components.text(r, 9)));
      TRY_STORE(updated, int_of(components.text(r, 10)));
      c.created_at = Timestamp::from_unix_seconds(created);
      c.updated_at = Timestamp::from_unix_seconds(updated);
      state.components.emplace(id, std::move(c));
    }
    TRY_STORE(dependencies, db.query("SELECT component_id, dependency_id FROM component_dependencies"));
    for (int r = 0; r < dependencies.count(); ++r) {
      TRY_STORE(id, id_of<ComponentId>(dependencies.text(r, 0)));
      TRY_STORE(on, id_of<ComponentId>(dependencies.text(r, 1)));
      state.components[id].dependencies.insert(on);
    }
    TRY_STORE(sources, db.query("SELECT source_id, component_id, expected_interval_seconds, grace_period_seconds, "
                                "last_seen_at, last_sequence FROM sources"));
    for (int r = 0; r < sources.count(); ++r) {
      HeartbeatSource s;
      TRY_STORE(id, id_of<SourceId>(sources.text(r, 0)));
      s.source_id = id;
      TRY_STORE(component, id_of<ComponentId>(sources.text(r, 1)));
      s.component_id = component;
      TRY_STORE(interval, int_of(sources.text(r, 2)));
      TRY_STORE(grace, int_of(sources.text(r, 3)));
      s.expected_interval_seconds = interval;
      s.grace_period_seconds = grace;
      if (!sources.null(r, 4)) {
        TRY_STORE(seen, int_of(sources.text(r, 4)));
        s.last_seen_at = Timestamp::from_unix_seconds(seen);
      }
      TRY_STORE(sequence, uint_of(sources.text(r, 5)));
      s.last_sequence = sequence;
      state.sources.emplace(id, s);
    }
    TRY_STORE(allowlist, db.query("SELECT source_id, metadata_key FROM metadata_allowlist"));
    for (int r = 0; r < allowlist.count(); ++r) {
      TRY_STORE(id, id_of<SourceId>(allowlist.text(r, 0)));
      state.metadata_allowlist[id].insert(allowlist.bytes(r, 1));
    }
    TRY_STORE(incidents, db.query("SELECT incident_id, tenant_id, title, severity, status, started_at, acknowledged_at, "
                                  "resolved_at, summary_redacted FROM incidents"));
    for (int r = 0; r < incidents.count(); ++r) {
      Incident i;
      TRY_STORE(id, id_of<IncidentId>(incidents.text(r, 0)));
      i.incident_id = id;
      TRY_STORE(tenant, id_of<TenantId>(incidents.text(r, 1)));
      i.tenant_id = tenant;
      i.title = incidents.bytes(r, 2);
      TRY_STORE(severity, enum_of<IncidentSeverity>(incidents.text(r, 3)));
      i.severity = severity;
      TRY_STORE(status, enum_of<IncidentStatus>(incidents.text(r, 4)));
      i.status = status;
      TRY_STORE(started, int_of(incidents.text(r, 5)));
      i.started_at = Timestamp::from_unix_seconds(started);
      // acknowledged_at and resolved_at are read the same way, each left unset when its column is
      // NULL.
      for (const auto& [column, field] : {std::pair{6, &i.acknowledged_at}, std::pair{7, &i.resolved_at}}) {
        if (incidents.null(r, column)) continue;
        TRY_STORE(at, int_of(incidents.text(r, column)));
        *field = Timestamp::from_unix_seconds(at);
      }
      i.summary_redacted = incidents.bytes(r, 8);
      state.incidents.emplace(id, std::move(i));
    }
    TRY_STORE(affected, db.query("SELECT incident_id, component_id FROM incident_components"));
    for (int r = 0; r < affected.count(); ++r) {
      TRY_STORE(id, id_of<IncidentId>(affected.text(r, 0)));
      TRY_STORE(component, id_of<ComponentId>(affected.text(r, 1)));
      state.incidents[id].affected_components.insert(component);
    }
    TRY_STORE(timeline, db.query("SELECT incident_id, at, from_status, to_status FROM incident_timeline "
                                 "ORDER BY incident_id, position"));
    for (int r = 0; r < timeline.count(); ++r) {
      TRY_STORE(id, id_of<IncidentId>(timeline.text(r, 0)));
      TRY_STORE(at, int_of(timeline.text(r, 1)));
      TRY_STORE(from, enum_of<IncidentStatus>(timeline.text(r, 2)));
      TRY_STORE(to, enum_of<IncidentStatus>(timeline.text(r, 3)));
      state.incidents[id].timeline.push_back(TimelineEntry{Timestamp::from_unix_seconds(at), from, to});
    }
    TRY_STORE(rules, db.query("SELECT rule_id, tenant_id, name, enabled, component_id, trigger_at, severity, "
                              "cooldown_seconds, target, target_reference FROM rules ORDER BY position"));
    for (int r = 0; r < rules.count(); ++r) {
      AlertRule rule;
      TRY_STORE(id, id_of<RuleId>(rules.text(r, 0)));
      rule.rule_id = id;
      TRY_STORE(tenant, id_of<TenantId>(rules.text(r, 1)));
      rule.tenant_id = tenant;
      rule.name = rules.bytes(r, 2);
      rule.enabled = rules.text(r, 3) == "t";
      TRY_STORE(component, id_of<ComponentId>(rules.text(r, 4)));
      rule.component_id = component;
      TRY_STORE(trigger, enum_of<ComponentStatus>(rules.text(r, 5)));
      rule.trigger_at = trigger;
      TRY_STORE(severity, enum_of<IncidentSeverity>(rules.text(r, 6)));
      rule.severity = severity;
      TRY_STORE(cooldown, int_of(rules.text(r, 7)));
      rule.cooldown_seconds = cooldown;
      TRY_STORE(target, target_of(rules.text(r, 8), rules, r, 9));
      rule.target = std::move(target);
      state.rules.push_back(std::move(rule));
    }
    // All stored alerts are read, from position 0.
    if (auto read_alerts = append_alerts_from(db, state, 0); !read_alerts) return read_alerts;
    TRY_STORE(windows, db.query("SELECT position, window_id, tenant_id, title, starts_at, ends_at FROM windows ORDER BY position"));
    // Maps each window's position, kept as its text, to its index in state.windows, so that
    // window_components rows can find their window.
    std::map<std::string, std::size_t> at_position;
    for (int r = 0; r < windows.count(); ++r) {
      MaintenanceWindow w;
      TRY_STORE(id, id_of<WindowId>(windows.text(r, 1)));
      w.window_id = id;
      TRY_STORE(tenant, id_of<TenantId>(windows.text(r, 2)));
      w.tenant_id = tenant;
      w.title = windows.bytes(r, 3);
      TRY_STORE(starts, int_of(windows.text(r, 4)));
      TRY_STORE(ends, int_of(windows.text(r, 5)));
      w.starts_at = Timestamp::from_unix_seconds(starts);
      w.ends_at = Timestamp::from_unix_seconds(ends);
      at_position.emplace(std::string(windows.text(r, 0)), state.windows.size());
      state.windows.push_back(std::move(w));
    }
    TRY_STORE(covered, db.query("SELECT window_position, component_id FROM window_components"));
    for (int r = 0; r < covered.count(); ++r) {
      const auto window = at_position.find(std::string(covered.text(r, 0)));
      // A row whose position names no window is skipped.
      if (window == at_position.end()) continue;
      TRY_STORE(component, id_of<ComponentId>(covered.text(r, 1)));
      state.windows[window->second].affected_components.insert(component);
    }
    return {};
  };
  auto done = read();
  if (!done) return std::unexpected("the store holds what the state cannot: " + done.error());
  return state;
}

// The alerts' columns, in the order alert_row writes them.
constexpr const char* kAlertsCopied =
    "alerts (position, alert_id, rule_id, component_id, status_seen, severity, fired_at, target, target_reference, "
    "acknowledged)";

// The document into empty tables, in a transaction under way.
std::expected<void, std::string> write_all(Connection& db, const VigilState& state) {
  // One CopyRows per table; each is filled with its rows and copied below.
  CopyRows components, dependencies, sources, allowlist, incidents, affected, timeline, rules, alerts, windows, covered;
  for (const auto& [id, c] : state.components) {
    components.id(id).number(c.contract_version).id(c.tenant_id).id(c.workspace_id).text(c.product_id.str()).bytes(c.name)
        .text(to_text(c.component_type));
    (c.region ? components.bytes(*c.region) : components.null()).text(to_text(c.status)).instant(c.created_at)
        .instant(c.updated_at).end();
    for (const auto& d : c.dependencies) dependencies.id(id).id(d).end();
  }
  for (const auto& [id, s] : state.sources) {
    sources.id(id).id(s.component_id).number(s.expected_interval_seconds).number(s.grace_period_seconds);
    (s.last_seen_at ? sources.instant(*s.last_seen_at) : sources.null()).unsigned_number(s.last_sequence).end();
  }
  for (const auto& [id, keys] : state.metadata_allowlist) {
    for (const auto& key : keys) allowlist.id(id).bytes(key).end();
  }
  for (const auto& [id, i] : state.incidents) {
    incidents.id(id).id(i.tenant_id).bytes(i.title).text(to_text(i.severity)).text(to_text(i.status)).instant(i.started_at);
    (i.acknowledged_at ? incidents.instant(*i.acknowledged_at) : incidents.null());
    (i.resolved_at ? incidents.instant(*i.resolved_at) : incidents.null()).bytes(i.summary_redacted).end();
    for (const auto& c : i.affected_components) affected.id(id).id(c).end();
    // The timeline position is the entry's index, so the order survives a round trip.
    for (std::size_t n = 0; n < i.timeline.size(); ++n) {
      const TimelineEntry& e = i.timeline[n];
      timeline.id(id).number(static_cast<std::int64_t>(n)).instant(e.at).text(to_text(e.from)).text(to_text(e.to)).end();
    }
  }
  // A rule's position is its index in state.rules.
  for (std::size_t n = 0; n < state.rules.size(); ++n) {
    const AlertRule& r = state.rules[n];
    rules.number(static_cast<std::int64_t>(n)).id(r.rule_id).id(r.tenant_id).bytes(r.name).flag(r.enabled).id(r.component_id)
        .text(to_text(r.trigger_at)).text(to_text(r.severity)).number(r.cooldown_seconds);
    target_row(rules, r.target).end();
  }
  for (std::size_t n = 0; n < state.alerts.size(); ++n) alert_row(alerts, n, state.alerts[n]);
  for (std::size_t n = 0; n < state.windows.size(); ++n) {
    const MaintenanceWindow& w = state.windows[n];
    windows.number(static_cast<std::int64_t>(n)).id(w.window_id).id(w.tenant_id).bytes(w.title).instant(w.starts_at)
        .instant(w.ends_at).end();
    for (const auto& c : w.affected_components) covered.number(static_cast<std::int64_t>(n)).id(c).end();
  }
  // The tables are copied in this order, each with its column list, and a table with no rows is
  // skipped.
  const std::pair<const char*, const CopyRows*> copies[] = {
      {"components (component_id, contract_version, tenant_id, workspace_id, product_id, name, component_type, "
       "region, status, created_at, updated_at)",
       &components},
      {"component_dependencies (component_id, dependency_id)", &dependencies},
      {"sources (source_id, component_id, expected_interval_seconds, grace_period_seconds, last_seen_at, "
       "last_sequence)",
       &sources},
      {"metadata_allowlist (source_id, metadata_key)", &allowlist},
      {"incidents (incident_id, tenant_id, title, severity, status, started_at, acknowledged_at, resolved_at, "
       "summary_redacted)",
       &incidents},
      {"incident_components (incident_id, component_id)", &affected},
      {"incident_timeline (incident_id, position, at, from_status, to_status)", &timeline},
      {"rules (position, rule_id, tenant_id, name, enabled, component_id, trigger_at, severity, cooldown_seconds, "
       "target, target_reference)",
       &rules},
      {kAlertsCopied, &alerts},
      {"windows (position, window_id, tenant_id, title, starts_at, ends_at)", &windows},
      {"window_components (window_position, component_id)", &covered}};
  for (const auto& [table, rows] : copies) {
    if (rows->data().empty()) continue;
    if (auto copied = db.copy_in("COPY " + std::string(table) + " FROM STDIN", rows->data()); !copied) {
      // The error names the table by the text before the first space, as in "components: ...".
      return std::unexpected(std::string(table).substr(0, std::string_view(table).find(' ')) + ": " + copied.error());
    }
  }
  return {};
}

// Copies the alerts from index `first` on at their own positions; a `first` at or past the end
// copies nothing.
std::expected<void, std::string> append_alerts(Connection& db, const VigilState& state, std::size_t first) {
  CopyRows alerts;
  for (std::size_t n = first; n < state.alerts.size(); ++n) alert_row(alerts, n, state.alerts[n]);
  if (alerts.data().empty()) return {};
  return db.copy_in("COPY " + std::string(kAlertsCopied) + " FROM STDIN", alerts.data());
}

// A whole write also sets rewritten_in, which tells sessions to read everything. From generation
// 7, a whole write gives generation 8 rewritten in 8, while a partial one gives 8 and leaves
// rewritten_in as it was.
std::expected<std::int64_t, std::string> next_generation(Connection& db, bool whole) {
  TRY_STORE(rows, db.query(whole ? "UPDATE velkin_generation SET generation = generation + 1, rewritten_in = generation + 1 "
                                   "RETURNING generation"
                                 : "UPDATE velkin_generation SET generation = generation + 1 RETURNING generation"));
  return int_of(rows.text(0, 0));
}

std::expected<std::size_t, std::string> read_changes(Connection& db, VigilState& state, std::int64_t since) {
  auto read = [&]() -> std::expected<std::size_t, std::string> {
    const std::string generation = std::to_string(since);
    // Only rows stamped after `since` are read; the sessions' partial writes stamp written_in.
    TRY_STORE(sources, db.query("SELECT source_id, last_seen_at, last_sequence FROM sources WHERE written_in > $1",
                                {generation}));
    for (int r = 0; r < sources.count(); ++r) {
      TRY_STORE(id, id_of<SourceId>(sources.text(r, 0)));
      const auto source = state.sources.find(id);
      // A row for a source the state lacks means the fleet changed beyond what partial writes do,
      // so the read fails.
      if (source == state.sources.end()) return std::unexpected("a source that the fleet read does not hold: " + id.to_string());
      // Reset first, so a NULL column clears the time.
      source->second.last_seen_at.reset();
      if (!sources.null(r, 1)) {
        TRY_STORE(seen, int_of(sources.text(r, 1)));
        source->second.last_seen_at = Timestamp::from_unix_seconds(seen);
      }
      TRY_STORE(sequence, uint_of(sources.text(r, 2)));
      source->second.last_sequence = sequence;
    }
    TRY_STORE(components, db.query("SELECT component_id, status, updated_at FROM components WHERE written_in > $1",
                                   {generation}));
    for (int r = 0; r < components.count(); ++r) {
      TRY_STORE(id, id_of<ComponentId>(components.text(r, 0)));
      const auto component = state.components.find(id);
      if (component == state.components.end()) {
        return std::unexpected("a component that the fleet read does not hold: " + id.to_string());
      }
      TRY_STORE(status, enum_of<ComponentStatus>(components.text(r, 1)));
      TRY_STORE(updated, int_of(components.text(r, 2)));
      component->second.status = status;
      component->second.updated_at = Timestamp::from_unix_seconds(updated);
    }
    // The alerts the state does not hold yet are those from its count on.
    const std::size_t known = state.alerts.size();
    if (auto appended = append_alerts_from(db, state, known); !appended) return std::unexpected(appended.error());
    return state.alerts.size() - known;
  };
  auto read_now = read();
  if (!read_now) return std::unexpected("the store holds what the state cannot: " + read_now.error());
  return read_now;
}

std::expected<std::string, std::string> store_url(const std::optional<std::string>& url,
                                                  const std::optional<std::string>& file) {
  // A URL that is given wins over the file.
  if (url) return *url;
  if (!file) return std::unexpected(std::string("say which store: --store URL or --store-file FILE"));
  const std::string& path = *file;
  std::ifstream in(path);
  if (!in) return std::unexpected(path + ": cannot be read");
  std::string line;
  std::getline(in, line);
  // Only the first line is used, without leading or trailing spaces, tabs and carriage returns; a
  // blank line is an error.
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::unexpected(path + " holds no URL");
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

std::expected<std::vector<int>, std::string> migrate(const std::string& url) {
  TRY_STORE(db, Connection::open(url));
  // IF NOT EXISTS lets the bookkeeping table be created on every run.
  if (auto made = db.run("CREATE TABLE IF NOT EXISTS velkin_migrations (version integer PRIMARY KEY, name text NOT NULL, "
                         "applied_at timestamptz NOT NULL DEFAULT now())");
      !made) {
    return std::unexpected(made.error());
  }
  std::vector<int> applied;
  for (const Migration& m : migrations()) {
    // Each migration runs in its own transaction behind an advisory transaction lock, so migrators
    // running at once take turns; the lock ends with the transaction.
    if (auto begun = db.run("BEGIN; " + std::string(kMigrationLock)); !begun) return std::unexpected(begun.error());
    // Checked only once the lock is held, so a migration that another process applied meanwhile is
    // skipped.
    TRY_STORE(done, db.query("SELECT 1 FROM velkin_migrations WHERE version = $1", {std::to_string(m.version)}));
    if (done.count() > 0) {
      (void)db.run("COMMIT");
      continue;
    }
    // The placeholders are replaced before the SQL runs.
    auto ran = db.run(sql_of(m.sql));
    if (ran) {
      auto noted = db.query("INSERT INTO velkin_migrations (version, name) VALUES ($1, $2)",
                            {std::to_string(m.version), std::string(m.name)});
      // The version is noted in the same transaction as the migration, so both are kept or neither
      // is.
      if (!noted) ran = std::unexpected(noted.error());
    }
    if (ran) ran = db.run("COMMIT");
    if (!ran) {
      (void)db.run("ROLLBACK");
      // Stops at the first failure; migrations applied before it stay applied.
      return std::unexpected(std::string(m.name) + ": " + ran.error());
    }
    applied.push_back(m.version);
  }
  // The versions this call applied, in order; empty when the store was already current.
  return applied;
}

std::expected<void, std::string> import_state(const std::string& url, const VigilState& state,
                                              const FleetDetails& details, const std::vector<Mute>& mutes, bool replace) {
  // Only a store whose schema is current is imported into.
  TRY_STORE(db, open_current(url));
  if (auto begun = db.run("BEGIN; " + kHoldFleet); !begun) {
    return std::unexpected(begun.error());
  }
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    (void)db.run("ROLLBACK");
    return std::unexpected(std::move(message));
  };
  // Sums the rows of six tables; any row at all means a fleet is already there.
  auto held = db.query(
      "SELECT (SELECT count(*) FROM components) + (SELECT count(*) FROM sources) + (SELECT count(*) FROM incidents) + "
      "(SELECT count(*) FROM rules) + (SELECT count(*) FROM alerts) + (SELECT count(*) FROM windows)");
  if (!held) return fail(held.error());
  if (held->text(0, 0) != "0") {
    if (!replace) return fail("the store holds a fleet already: --replace replaces it");
    // TRUNCATE empties the fleet's tables; the mutes are replaced by write_mutes.
    if (auto emptied = db.run("TRUNCATE " + std::string(kTables)); !emptied) return fail(emptied.error());
  }
  if (auto written = write_all(db, state); !written) return fail(written.error());
  if (auto written = write_details(db, details, state); !written) return fail(written.error());
  if (auto written = write_mutes(db, mutes); !written) return fail(written.error());
  // Counted as a whole rewrite, so every session reads the imported fleet anew.
  if (auto counted = next_generation(db, true); !counted) return fail(counted.error());
  if (auto committed = db.run("COMMIT"); !committed) return std::unexpected(committed.error());
  return {};
}

std::expected<StoredFleet, std::string> export_state(const std::string& url) {
  TRY_STORE(db, open_current(url));
  // One snapshot for every table.
  if (auto begun = db.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun) return std::unexpected(begun.error());
  // Each later read runs only if the one before it worked. The empty errors are never returned,
  // because the first failure is reported first.
  auto state = read_all(db);
  auto details = state ? read_details(db) : std::unexpected(std::string());
  auto mutes = details ? read_mutes(db) : std::unexpected(std::string());
  (void)db.run("COMMIT");
  if (!state) return std::unexpected(state.error());
  if (!details) return std::unexpected(details.error());
  if (!mutes) return std::unexpected(mutes.error());
  return StoredFleet{std::move(*state), std::move(*details), std::move(*mutes)};
}

namespace {

// An edit in one transaction that holds the fleet's tables (and `also`) against every other writer
// and reader: `edit` reads and writes through the connection and says whether it changed anything
// (then committed, counting up the fleet's generation, so that the receivers read it anew) or
// refuses; anything else rolls back.
std::expected<void, std::string> held_edit(const std::string& url, const std::string& also,
                                           const std::function<std::expected<bool, std::string>(Connection&)>& edit) {
  TRY_STORE(db, open_current(url));
  // `also` is appended to the statement, so any extra locks are taken in the same transaction.
  if (auto begun = db.run("BEGIN; " + kHoldFleet + also); !begun) return std::unexpected(begun.error());
  const auto changed = edit(db);
  // An edit that returns false, or an error, rolls back; false counts as success with nothing
  // written.
  if (!changed || !*changed) {
    (void)db.run("ROLLBACK");
    return changed ? std::expected<void, std::string>() : std::unexpected(changed.error());
  }
  if (auto counted = next_generation(db, true); !counted) {
    (void)db.run("ROLLBACK");
    return std::unexpected(counted.error());
  }
  if (auto committed = db.run("COMMIT"); !committed) return std::unexpected(committed.error());
  return {};
}

}  // namespace

std::expected<void, std::string> edit_mutes(const std::string& url, const MutesEdit& edit) {
  // The mutes held with the fleet: the receivers read them with it.
  return held_edit(url, "; LOCK TABLE mutes IN ACCESS EXCLUSIVE MODE", [&](Connection& db) -> std::expected<bool, std::string> {
    // The fleet and details are read so that the edit can check the mutes against them; only the
    // mutes are written back.
    TRY_STORE(state, read_all(db));
    TRY_STORE(details, read_details(db));
    TRY_STORE(mutes, read_mutes(db));
    TRY_STORE(changed, edit(mutes, state, details));
    if (!changed) return false;
    if (auto written = write_mutes(db, mutes); !written) return std::unexpected(written.error());
    return true;
  });
}

std::expected<void, std::string> edit_state(const std::string& url, const Edit& edit) {
  // Every fleet table is emptied and written again from the edited state, details included; the
  // mutes are left as they are.
  return held_edit(url, "", [&](Connection& db) -> std::expected<bool, std::string> {
    TRY_STORE(state, read_all(db));
    TRY_STORE(details, read_details(db));
    TRY_STORE(changed, edit(state, details));
    if (!changed) return false;
    if (auto emptied = db.run("TRUNCATE " + std::string(kTables)); !emptied) return std::unexpected(emptied.error());
    if (auto written = write_all(db, state); !written) return std::unexpected(written.error());
    if (auto written = write_details(db, details, state); !written) return std::unexpected(written.error());
    return true;
  });
}

}  // namespace velkin_pg_store
