/*
 * Records and replays the effects of beats, alert firings and freshness passes as Change values.
 * The recording overloads of beat, evaluation and evaluate_changed run the engine and append one
 * change for each effect. apply replays one change onto a document, and unfitting checks
 * beforehand that every beat in a list would be accepted by that document, taken in order.
 */
#include "velkin_engine/changes.hpp"

#include <map>

#include "velkin_engine/health.hpp"
#include "velkin_engine/heartbeat.hpp"
#include "velkin_engine/vigil_error.hpp"

namespace velkin_engine {

using namespace velkin_contracts;

std::expected<void, std::string> apply(VigilState& state, const Change& change) {
  if (const auto* b = std::get_if<BeatChange>(&change)) {
    auto applied = heartbeat(state, HeartbeatEvent{b->component, b->source, b->sequence, b->status, {}, b->at});
    if (!applied) return std::unexpected(applied.error().message());
    return {};
  }
  if (const auto* a = std::get_if<AlertChange>(&change)) {
    // Alerts are appended in firing order: the same one held already is among those fired at
    // its instant or later.
    bool held = false;
    // The walk stops at the first alert fired before the new one. For example, with alerts fired
    // at 5, 7, 7 and a new one at 7, only the two at 7 are checked, so replaying the same change
    // twice adds it once.
    for (auto it = state.alerts.rbegin(); it != state.alerts.rend() && !it->fired_at.is_before(a->alert.fired_at); ++it) {
      held = held || it->alert_id == a->alert.alert_id;
    }
    if (!held) state.alerts.push_back(a->alert);
    return {};
  }
  const auto& freshness = std::get<FreshnessChange>(change);
  mark_unknown(state, freshness.components, freshness.at);
  return {};
}

std::optional<std::string> unfitting(const VigilState& state, const Changes& changes) {
  // Beats change their sources as they go: each is looked at after those before it.
  struct Seen {
    bool heard;
    std::uint64_t sequence;
  };
  std::map<SourceId, Seen> seen;
  for (const Change& change : changes) {
    const auto* b = std::get_if<BeatChange>(&change);
    if (b == nullptr) continue;  // alerts and freshness apply to any document
    auto it = seen.find(b->source);
    if (it == seen.end()) {
      const auto source = state.sources.find(b->source);
      if (source == state.sources.end()) return VigilError(UnknownSource{b->source}).message();
      // A source's first beat in the list is checked against the document, and each later beat is
      // checked against the beat before it in the list.
      it = seen.emplace(b->source, Seen{source->second.last_seen_at.has_value(), source->second.last_sequence}).first;
    }
    // A never-heard source accepts any sequence, as heartbeat does.
    if (it->second.heard && b->sequence <= it->second.sequence) {
      return VigilError(StaleHeartbeat{b->sequence, it->second.sequence}).message();
    }
    it->second = Seen{true, b->sequence};
    // The sequence is checked before the component, so a stale beat reports StaleHeartbeat even
    // when its component is also missing.
    if (!state.components.contains(b->component)) return VigilError(UnknownComponent{b->component}).message();
  }
  return std::nullopt;
}

std::expected<ComponentStatus, BeatRefused> beat(VigilState& state, const SourceIndex& sources,
                                                 const ComponentId& component, std::string_view status,
                                                 std::optional<std::uint64_t> sequence, const Timestamp& now,
                                                 Changes& changes) {
  auto written = beat(state, sources, component, status, sequence, now);
  if (written) {
    // The beat was written through sources.first(component), so that source exists here, and its
    // last_sequence is the sequence used, whether it was given or worked out.
    const SourceId source = *sources.first(component);
    changes.push_back(BeatChange{component, source, state.sources.at(source).last_sequence, *written, now});
  }
  return written;
}

namespace {

// The changes of the last `fired` alerts.
std::size_t noted(const VigilState& state, std::size_t fired, Changes& changes) {
  // Assumes `fired` is the count just appended at the end of state.alerts, as evaluate_alerts and
  // evaluate_changed return it.
  for (std::size_t i = state.alerts.size() - fired; i < state.alerts.size(); ++i) {
    changes.push_back(AlertChange{state.alerts[i]});
  }
  return fired;
}

}  // namespace

std::size_t evaluation(VigilState& state, AlertIndex& index, const Timestamp& now, Changes& changes) {
  // Freshness runs first, so components it marks unknown already make their dependents degraded in
  // this same evaluation, and its change is listed before the alerts it caused.
  auto marked = apply_freshness(state, now);
  if (!marked.empty()) changes.push_back(FreshnessChange{now, std::move(marked)});
  return noted(state, evaluate_alerts(state, index, now), changes);
}

std::size_t evaluate_changed(VigilState& state, AlertIndex& index, const std::vector<ComponentId>& changed,
                             const Timestamp& now, Changes& changes) {
  return noted(state, evaluate_changed(state, index, changed, now), changes);
}

}  // namespace velkin_engine
