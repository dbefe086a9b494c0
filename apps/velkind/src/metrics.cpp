/*
 * Renders metrics in the Prometheus text exposition format. A MetricsText is filled in steps.
 * add_components may be called repeatedly: each call writes up to count component-status series,
 * resumes after the last id written, and returns true at the end. finish then moves the text out
 * and appends the totals per status, the incident and alert counts, the counters and histograms of
 * Metrics, and the receiver figures. When outbox figures are given, it also appends the delivery
 * series. Histogram keeps cumulative bucket counts, a total count and a sum under its own mutex.
 */
#include "metrics.hpp"

#include <algorithm>
#include <cstdio>

#include "velkin_engine/incidents.hpp"

namespace velkind {

using namespace velkin_contracts;

namespace {

std::string number(double value) {
  char text[32];
  // %.9g keeps up to nine significant digits and drops trailing zeros: 0.25 becomes "0.25" and
  // 1e-7 becomes "1e-07". 32 bytes hold any double written this way.
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// A label value: backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value) {
  // Only these three characters are escaped; every other byte, other control characters included,
  // is copied unchanged.
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The help text is appended as given, with no escaping.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

void Histogram::observe(double value) {
  const std::lock_guard lock(mutex_);
  // Every bucket whose bound is at least the value counts it, which keeps the le buckets
  // cumulative. Example: bounds 0.01, 0.1 and 1 with value 0.05 increment the last two.
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (value <= bounds_[i]) ++counts_[i];
  }
  ++count_;
  sum_ += value;
}

void Histogram::render(std::string& out, std::string_view name, std::string_view help) const {
  const std::lock_guard lock(mutex_);
  header(out, name, "histogram", help);
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    out.append(name).append("_bucket{le=\"").append(number(bounds_[i])).append("\"} ");
    out.append(std::to_string(counts_[i])).append("\n");
  }
  // The +Inf bucket is the total count, since every value falls within it, including values above
  // the largest bound.
  out.append(name).append("_bucket{le=\"+Inf\"} ").append(std::to_string(count_)).append("\n");
  out.append(name).append("_sum ").append(number(sum_)).append("\n");
  out.append(name).append("_count ").append(std::to_string(count_)).append("\n");
}

// The component-status header is written at once because the series from add_components follow it
// directly.
MetricsText::MetricsText(const Timestamp& now) : now_(now) {
  header(out_, "velkin_component_status", "gauge", "The effective status of each component (1 for its status).");
}

bool MetricsText::add_components(const VigilState& state, const velkin_engine::SourceIndex& sources, std::size_t count) {
  // The status lookup is built once, from the state and sources of the first call, and later calls
  // reuse it.
  if (!statuses_) statuses_.emplace(state, sources, now_);
  const velkin_engine::StatusLookup& statuses = *statuses_;
  // Resumes after last_ in key order. upper_bound finds the next id even if last_ is no longer in
  // the map. Example with count 2 and ids a, b, c: the first call writes a and b and returns
  // false; the second writes c and returns true.
  auto it = last_ ? state.components.upper_bound(*last_) : state.components.begin();
  for (; it != state.components.end() && count > 0; ++it, --count) {
    const auto& [id, component] = *it;
    const ComponentStatus status = statuses.of(id, component);
    // per_status_ is indexed by the numeric value of the status and accumulates across every
    // add_components call.
    ++per_status_[static_cast<std::size_t>(status)];
    out_ += "velkin_component_status{component=\"";
    id.append_to(out_);
    out_ += "\",name=\"";
    append_label_value(out_, component.name);
    out_.append("\",status=\"").append(label(status)).append("\"} 1\n");
    // last_ advances with each series written, so the next call starts right after it.
    last_ = id;
  }
  // Returns true only once the end of the map is reached; an empty map gives true on the first
  // call.
  return it == state.components.end();
}

std::string MetricsText::finish(const VigilState& state, const Metrics& metrics, const ReceiverFigures& receiver,
                                const std::optional<OutboxFigures>& outbox) {
  // The accumulated component series come first. Because out_ is moved from here, finish completes
  // the object's text.
  std::string out = std::move(out_);
  const auto& per_status = per_status_;
  header(out, "velkin_components", "gauge", "Components by effective status.");
  // One series is written per status value, including those with a count of zero.
  for (std::size_t s = 0; s < per_status.size(); ++s) {
    out.append("velkin_components{status=\"").append(label(static_cast<ComponentStatus>(s))).append("\"} ");
    out.append(std::to_string(per_status[s])).append("\n");
  }
  header(out, "velkin_open_incidents", "gauge", "Incidents not yet resolved or cancelled.");
  // Open incidents are counted from the state passed to finish, not from the components written
  // earlier.
  const auto open = std::count_if(state.incidents.begin(), state.incidents.end(),
                                  [](const auto& entry) { return velkin_engine::is_open(entry.second.status); });
  out.append("velkin_open_incidents ").append(std::to_string(open)).append("\n");
  header(out, "velkin_alerts", "gauge", "Alert events recorded in the state.");
  out.append("velkin_alerts ").append(std::to_string(state.alerts.size())).append("\n");

  header(out, "velkin_beats_accepted_total", "counter", "Beats committed to the journal (or the state file).");
  out.append("velkin_beats_accepted_total ").append(std::to_string(metrics.beats_accepted.load())).append("\n");
  header(out, "velkin_beats_refused_total", "counter", "Beats and requests refused, by reason.");
  // kRefusalNames and beats_refused are indexed in step: name r labels counter r.
  for (std::size_t r = 0; r < kRefusalNames.size(); ++r) {
    out.append("velkin_beats_refused_total{reason=\"").append(kRefusalNames[r]).append("\"} ");
    out.append(std::to_string(metrics.beats_refused[r].load())).append("\n");
  }
  metrics.commit_seconds.render(out, "velkin_commit_duration_seconds",
                                "Time from taking the lock to the journal synced, per commit.");
  metrics.batch_size.render(out, "velkin_commit_batch_size", "Beats per commit.");
  header(out, "velkin_queue_depth", "gauge", "Beats waiting for a commit.");
  out.append("velkin_queue_depth ").append(std::to_string(receiver.queue_depth)).append("\n");
  header(out, "velkin_lock_wait_seconds_total", "counter", "Time commits spent waiting for the state file's lock.");
  // The microsecond counter is converted to seconds: 2500000 becomes "2.5".
  out.append("velkin_lock_wait_seconds_total ")
      .append(number(static_cast<double>(metrics.lock_wait_microseconds.load()) / 1e6))
      .append("\n");
  header(out, "velkin_checkpoints_total", "counter", "Times the state file was written whole, holding the journal.");
  out.append("velkin_checkpoints_total ").append(std::to_string(metrics.checkpoints.load())).append("\n");
  header(out, "velkin_evaluations_total", "counter", "Scheduled evaluations of the rules this receiver ran.");
  out.append("velkin_evaluations_total ").append(std::to_string(metrics.evaluations.load())).append("\n");
  header(out, "velkin_notices_muted_total", "counter", "Notices held back by a mute of their component, one per receiver.");
  out.append("velkin_notices_muted_total ").append(std::to_string(metrics.notices_muted.load())).append("\n");
  header(out, "velkin_notices_held_by_dependencies", "gauge",
         "Outages whose notices wait untold while a failing dependency's outage is told or it is in maintenance.");
  out.append("velkin_notices_held_by_dependencies ")
      .append(std::to_string(metrics.notices_held_by_dependencies.load()))
      .append("\n");
  header(out, "velkin_journal_bytes", "gauge", "Bytes in the journal that the next checkpoint folds into the state file.");
  out.append("velkin_journal_bytes ").append(std::to_string(metrics.journal_bytes.load())).append("\n");
  header(out, "velkin_last_commit_age_seconds", "gauge",
         "Seconds since the last commit that succeeded (or since the start, before the first).");
  out.append("velkin_last_commit_age_seconds ").append(number(receiver.last_commit_age_seconds)).append("\n");
  header(out, "velkin_state_readable", "gauge",
         "1 while the state file could be read when last looked at; the series above are then of the last document read.");
  out.append("velkin_state_readable ").append(receiver.readable ? "1" : "0").append("\n");
  // The delivery series appear only when outbox figures are given, so they are missing without a
  // receivers file.
  if (outbox) {
    header(out, "velkin_deliveries_total", "counter", "Delivery attempts and their ends, by receiver and outcome.");
    {
      // The deliveries map is read under deliveries_mutex. Each key is a pair: the receiver is
      // escaped as a label value, and the outcome is appended as it stands.
      const std::lock_guard lock(metrics.deliveries_mutex);
      for (const auto& [key, count] : metrics.deliveries) {
        out += "velkin_deliveries_total{receiver=\"";
        append_label_value(out, key.first);
        out.append("\",outcome=\"").append(key.second).append("\"} ").append(std::to_string(count)).append("\n");
      }
    }
    header(out, "velkin_outbox_backlog", "gauge", "Deliveries not yet delivered or given up.");
    out.append("velkin_outbox_backlog ").append(std::to_string(outbox->backlog)).append("\n");
    header(out, "velkin_outbox_oldest_age_seconds", "gauge", "Age of the oldest pending delivery.");
    // The age goes through std::to_string, not number(), so it prints with to_string's fixed
    // formatting.
    out.append("velkin_outbox_oldest_age_seconds ").append(std::to_string(outbox->oldest_age_seconds)).append("\n");
  }
  return out;
}

}  // namespace velkind
