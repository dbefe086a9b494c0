// The engine's cost as windows and alert events accumulate: the freshness pass plus the
// effective status of every component, and the alert pass, each against a growing history.
// Linear growth shows as a flat time per element in the complexity report.
#include <benchmark/benchmark.h>

#include "state_generator.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/health.hpp"

namespace {

using velkin_generator::DocumentSize;

const velkin_contracts::Timestamp kNow = *velkin_contracts::Timestamp::from_str("2026-01-15T00:00:00Z");

void BM_FreshnessAndStatusByWindows(benchmark::State& s) {
  const auto windows = static_cast<std::size_t>(s.range(0));
  auto state = velkin_generator::generate_state(DocumentSize{10000, 100, 100, 0, windows});
  for (auto _ : s) {
    velkin_engine::apply_freshness(state, kNow);
    const velkin_engine::EffectiveStatus effective(state, kNow);
    for (const auto& [id, component] : state.components) benchmark::DoNotOptimize(effective.of(id, component));
  }
  s.SetComplexityN(static_cast<std::int64_t>(windows));
}

void BM_EvaluateAlertsByEvents(benchmark::State& s) {
  const auto alerts = static_cast<std::size_t>(s.range(0));
  auto state = velkin_generator::generate_state(DocumentSize{10000, 100, 1000, alerts, 1000});
  const std::size_t before = state.alerts.size();
  for (auto _ : s) {
    benchmark::DoNotOptimize(velkin_engine::evaluate_alerts(state, kNow));
    state.alerts.resize(before);
  }
  s.SetComplexityN(static_cast<std::int64_t>(alerts));
}

BENCHMARK(BM_FreshnessAndStatusByWindows)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_EvaluateAlertsByEvents)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
