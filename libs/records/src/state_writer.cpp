#include <string>

#include "brask_contracts/json/writer.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkin_contracts {
namespace {

using brask_contracts::json::Writer;

template <class Tag>
void write_id(Writer& w, const Id<Tag>& id) {
  w.plain_string([&](std::string& out) { id.append_to(out); });
}

void write_time(Writer& w, const Timestamp& t) {
  w.plain_string([&](std::string& out) { t.append_rfc3339(out); });
}

void write_optional_time(Writer& w, const std::optional<Timestamp>& t) {
  if (t) {
    write_time(w, *t);
  } else {
    w.null();
  }
}

template <class E>
void write_enum(Writer& w, E value) {
  w.plain_string([&](std::string& out) { out += to_text(value); });
}

template <class Tag>
void write_id_set(Writer& w, const std::set<Id<Tag>>& ids) {
  w.begin_array();
  for (const auto& id : ids) write_id(w, id);
  w.end_array();
}

void write_target(Writer& w, const NotifyTarget& target) {
  w.begin_object();
  w.key("target");
  struct Visit {
    Writer& w;
    void operator()(const KeldeskNotification&) const { w.string("keldesk_notification"); }
    void operator()(const QuillonTask& t) const {
      w.string("quillon_task");
      w.key("template_reference");
      w.string(t.template_reference);
    }
    void operator()(const FerrowSignedWebhook& t) const {
      w.string("ferrow_signed_webhook");
      w.key("endpoint_reference");
      w.string(t.endpoint_reference);
    }
    void operator()(const SmtpByReference& t) const {
      w.string("smtp_by_reference");
      w.key("secret_reference");
      w.string(t.secret_reference);
    }
  };
  std::visit(Visit{w}, target);
  w.end_object();
}

void write_component(Writer& w, const VigilComponent& c) {
  w.begin_object();
  w.key("contract_version");
  w.unsigned_integer(c.contract_version);
  w.key("component_id");
  write_id(w, c.component_id);
  w.key("tenant_id");
  write_id(w, c.tenant_id);
  w.key("workspace_id");
  write_id(w, c.workspace_id);
  w.key("product_id");
  w.string(c.product_id.str());
  w.key("name");
  w.string(c.name);
  w.key("component_type");
  write_enum(w, c.component_type);
  w.key("region");
  if (c.region) {
    w.string(*c.region);
  } else {
    w.null();
  }
  w.key("status");
  write_enum(w, c.status);
  w.key("dependencies");
  write_id_set(w, c.dependencies);
  w.key("created_at");
  write_time(w, c.created_at);
  w.key("updated_at");
  write_time(w, c.updated_at);
  w.end_object();
}

void write_source(Writer& w, const HeartbeatSource& s) {
  w.begin_object();
  w.key("source_id");
  write_id(w, s.source_id);
  w.key("component_id");
  write_id(w, s.component_id);
  w.key("expected_interval_seconds");
  w.integer(s.expected_interval_seconds);
  w.key("grace_period_seconds");
  w.integer(s.grace_period_seconds);
  w.key("last_seen_at");
  write_optional_time(w, s.last_seen_at);
  w.key("last_sequence");
  w.unsigned_integer(s.last_sequence);
  w.end_object();
}

void write_incident(Writer& w, const Incident& i) {
  w.begin_object();
  w.key("incident_id");
  write_id(w, i.incident_id);
  w.key("tenant_id");
  write_id(w, i.tenant_id);
  w.key("title");
  w.string(i.title);
  w.key("severity");
  write_enum(w, i.severity);
  w.key("status");
  write_enum(w, i.status);
  w.key("affected_components");
  write_id_set(w, i.affected_components);
  w.key("started_at");
  write_time(w, i.started_at);
  w.key("acknowledged_at");
  write_optional_time(w, i.acknowledged_at);
  w.key("resolved_at");
  write_optional_time(w, i.resolved_at);
  w.key("summary_redacted");
  w.string(i.summary_redacted);
  w.key("timeline");
  w.begin_array();
  for (const auto& entry : i.timeline) {
    w.begin_array();
    write_time(w, entry.at);
    write_enum(w, entry.from);
    write_enum(w, entry.to);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

void write_rule(Writer& w, const AlertRule& r) {
  w.begin_object();
  w.key("rule_id");
  write_id(w, r.rule_id);
  w.key("tenant_id");
  write_id(w, r.tenant_id);
  w.key("name");
  w.string(r.name);
  w.key("enabled");
  w.boolean(r.enabled);
  w.key("component_id");
  write_id(w, r.component_id);
  w.key("trigger_at");
  write_enum(w, r.trigger_at);
  w.key("severity");
  write_enum(w, r.severity);
  w.key("cooldown_seconds");
  w.integer(r.cooldown_seconds);
  w.key("target");
  write_target(w, r.target);
  w.end_object();
}

void write_alert(Writer& w, const AlertEvent& a) {
  w.begin_object();
  w.key("alert_id");
  write_id(w, a.alert_id);
  w.key("rule_id");
  write_id(w, a.rule_id);
  w.key("component_id");
  write_id(w, a.component_id);
  w.key("status_seen");
  write_enum(w, a.status_seen);
  w.key("severity");
  write_enum(w, a.severity);
  w.key("fired_at");
  write_time(w, a.fired_at);
  w.key("target");
  write_target(w, a.target);
  w.key("acknowledged");
  w.boolean(a.acknowledged);
  w.end_object();
}

void write_window(Writer& w, const MaintenanceWindow& m) {
  w.begin_object();
  w.key("window_id");
  write_id(w, m.window_id);
  w.key("tenant_id");
  write_id(w, m.tenant_id);
  w.key("title");
  w.string(m.title);
  w.key("affected_components");
  write_id_set(w, m.affected_components);
  w.key("starts_at");
  write_time(w, m.starts_at);
  w.key("ends_at");
  write_time(w, m.ends_at);
  w.end_object();
}

// Hands the text written so far to the drain, if there is one, each time it has grown to a
// piece, so that a large document never sits in memory whole.
class Pieces {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  Pieces(std::string& out, const TextDrain* drain) : out_(out), drain_(drain) {}

  // After each record; false once a drain has failed and the rest is not wanted.
  bool after_record() {
    if (drain_ != nullptr && out_.size() >= kPiece) flush();
    return ok_;
  }
  bool finish() {
    if (drain_ != nullptr) flush();
    return ok_;
  }

 private:
  void flush() {
    if (ok_) ok_ = (*drain_)(out_);
    out_.clear();
  }

  std::string& out_;
  const TextDrain* drain_;
  bool ok_ = true;
};

template <class Tag, class V, class WriteValue>
void write_map(Writer& w, Pieces& pieces, const std::map<Id<Tag>, V>& map, WriteValue write_value) {
  w.begin_object();
  std::string key;
  for (const auto& [id, value] : map) {
    key.clear();
    id.append_to(key);
    w.key(key);
    write_value(w, value);
    if (!pieces.after_record()) break;
  }
  w.end_object();
}

template <class T, class WriteValue>
void write_list(Writer& w, Pieces& pieces, const std::vector<T>& list, WriteValue write_value) {
  w.begin_array();
  for (const auto& value : list) {
    write_value(w, value);
    if (!pieces.after_record()) break;
  }
  w.end_array();
}

// A generous first guess of the text's size, so that the buffer rarely grows.
std::size_t estimated_size(const VigilState& s) {
  return 256 + s.components.size() * 640 + s.sources.size() * 320 +
         s.metadata_allowlist.size() * 80 + s.incidents.size() * 900 + s.rules.size() * 450 +
         s.alerts.size() * 480 + s.windows.size() * 400;
}

// The whole text into `out`, or piece by piece into `drain` when there is one.
bool write_state_to(const VigilState& state, std::string& out, const TextDrain* drain) {
  Pieces pieces(out, drain);
  Writer w(out, Writer::Style::Indented);
  w.begin_object();
  w.key("components");
  write_map(w, pieces, state.components, write_component);
  w.key("sources");
  write_map(w, pieces, state.sources, write_source);
  w.key("metadata_allowlist");
  write_map(w, pieces, state.metadata_allowlist, [](Writer& ww, const std::set<std::string>& keys) {
    ww.begin_array();
    for (const auto& k : keys) ww.string(k);
    ww.end_array();
  });
  w.key("incidents");
  write_map(w, pieces, state.incidents, write_incident);
  w.key("rules");
  write_list(w, pieces, state.rules, write_rule);
  w.key("alerts");
  write_list(w, pieces, state.alerts, write_alert);
  w.key("windows");
  write_list(w, pieces, state.windows, write_window);
  w.end_object();
  return pieces.finish();
}

}  // namespace

std::string write_state(const VigilState& state) {
  std::string out;
  out.reserve(estimated_size(state));
  write_state_to(state, out, nullptr);
  return out;
}

bool write_state(const VigilState& state, const TextDrain& drain) {
  std::string piece;
  piece.reserve(Pieces::kPiece + Pieces::kPiece / 16);  // a piece and the record that ends it
  return write_state_to(state, piece, &drain);
}

}  // namespace velkin_contracts
