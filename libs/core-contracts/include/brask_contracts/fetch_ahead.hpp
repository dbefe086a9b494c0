// A walk through a node-based container (std::map, std::set) that fetches each entry a few
// steps before it is visited. Nodes lie apart in memory, and a plain walk through a large tree
// waits for memory at every step:
//
//   for_each_fetched_ahead(state.components, [&](const auto& entry) { ... });
#pragma once

#include <cstddef>
#include <iterator>

namespace brask_contracts {

template <class Container, class Visit>
void for_each_fetched_ahead(Container& container, Visit&& visit) {
  constexpr int kAhead = 4;
  auto ahead = std::begin(container);
  const auto end = std::end(container);
  for (int k = 0; k < kAhead && ahead != end; ++k) ++ahead;
  for (auto it = std::begin(container); it != end; ++it) {
    if (ahead != end) {
      const auto* entry = reinterpret_cast<const char*>(&*ahead);
      for (std::size_t line = 0; line < sizeof(*ahead); line += 64) __builtin_prefetch(entry + line);
      ++ahead;
    }
    visit(*it);
  }
}

}  // namespace brask_contracts
