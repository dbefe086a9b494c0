// Loading and writing a large state document, against an untyped simdjson DOM parse and an
// nlohmann::json parse of the same bytes. VELKIN_BENCH_MB sets the size (default 100).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "state_generator.hpp"
#include "velkin_contracts/state_json.hpp"

namespace {

// The generated state and its JSON text, made once and shared by every benchmark.
struct Corpus {
  velkin_contracts::VigilState state;
  std::string text;
};

const Corpus& corpus() {
  // Built on the first call, which each benchmark makes before its timed loop, so generation is
  // not timed.
  static const Corpus c = [] {
    const char* mb = std::getenv("VELKIN_BENCH_MB");
    Corpus built;
    built.state = velkin_generator::generate_state(
        velkin_generator::DocumentSize::about_megabytes(mb ? std::atof(mb) : 100.0));
    built.text = velkin_contracts::write_state(built.state);
    return built;
  }();
  return c;
}

void report(benchmark::State& s) {
  // Iterations times the document's size makes the reported rate bytes per second.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) *
                      static_cast<std::int64_t>(corpus().text.size()));
  s.counters["MB"] = static_cast<double>(corpus().text.size()) / 1e6;
}

void BM_LoadState(benchmark::State& s) {
  const std::string& text = corpus().text;
  for (auto _ : s) {
    auto state = velkin_contracts::read_state(text);
    if (!state) s.SkipWithError(state.error().c_str());
    benchmark::DoNotOptimize(state);
  }
  report(s);
}

void BM_WriteState(benchmark::State& s) {
  const auto& state = corpus().state;
  for (auto _ : s) benchmark::DoNotOptimize(velkin_contracts::write_state(state));
  report(s);
}

// The way a save writes: in pieces handed on as they fill.
void BM_WriteStateInPieces(benchmark::State& s) {
  const auto& state = corpus().state;
  for (auto _ : s) {
    std::size_t written = 0;
    // The callback counts the bytes of each piece and returns true so that writing goes on.
    const bool complete = velkin_contracts::write_state(state, [&](std::string_view piece) {
      written += piece.size();
      return true;
    });
    benchmark::DoNotOptimize(complete);
    benchmark::DoNotOptimize(written);
  }
  report(s);
}

void BM_SimdjsonDomParse(benchmark::State& s) {
  // The padded copy is made once, outside the timed loop.
  const simdjson::padded_string padded(corpus().text);
  simdjson::dom::parser parser;
  for (auto _ : s) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) s.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  report(s);
}

void BM_NlohmannParse(benchmark::State& s) {
  const std::string& text = corpus().text;
  // nlohmann::json::parse throws on a parse error here, as no callback or no-throw flag is passed.
  for (auto _ : s) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  report(s);
}

// Each benchmark runs for at least two seconds.
BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_WriteState)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_WriteStateInPieces)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
