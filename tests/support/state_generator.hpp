// Deterministic documents of any size for benchmarks: components with their sources and
// allowlists and dependencies, incidents with timelines, rules, alert events and windows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velkin_contracts/state.hpp"

namespace velkin_generator {

struct DocumentSize {
  std::size_t components = 0;
  std::size_t incidents = 0;
  std::size_t rules = 0;
  std::size_t alerts = 0;
  std::size_t windows = 0;

  // About `megabytes` of indented JSON in the proportions of a busy fleet.
  static DocumentSize about_megabytes(double megabytes);
};

[[nodiscard]] velkin_contracts::VigilState generate_state(const DocumentSize& size,
                                                          std::uint64_t seed = 1);

}  // namespace velkin_generator
