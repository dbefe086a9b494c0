// Statuses from the worst to the best, as listings and pages order them: major outage, partial
// outage, degraded, unknown, maintenance, operational, then disabled (listed, never alarming).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "velkin_contracts/enums.hpp"

namespace velkin_reports {

inline constexpr std::array<velkin_contracts::ComponentStatus, 7> kWorstFirst = {
    velkin_contracts::ComponentStatus::MajorOutage, velkin_contracts::ComponentStatus::PartialOutage,
    velkin_contracts::ComponentStatus::Degraded,    velkin_contracts::ComponentStatus::Unknown,
    velkin_contracts::ComponentStatus::Maintenance, velkin_contracts::ComponentStatus::Operational,
    velkin_contracts::ComponentStatus::Disabled};

// The position in kWorstFirst: 0 for a major outage.
[[nodiscard]] constexpr std::size_t worst_first_rank(velkin_contracts::ComponentStatus status) {
  for (std::size_t i = 0; i < kWorstFirst.size(); ++i) {
    if (kWorstFirst[i] == status) return i;
  }
  return kWorstFirst.size();
}

// Whether a component of status `a` named `name_a` is listed before one of status `b` named
// `name_b`: the worse first, then by name.
[[nodiscard]] constexpr bool listed_before(velkin_contracts::ComponentStatus a, std::string_view name_a,
                                           velkin_contracts::ComponentStatus b, std::string_view name_b) {
  const std::size_t rank_a = worst_first_rank(a), rank_b = worst_first_rank(b);
  return rank_a != rank_b ? rank_a < rank_b : name_a < name_b;
}

}  // namespace velkin_reports
