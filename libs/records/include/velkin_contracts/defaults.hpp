// The values that new records take when nobody says otherwise.
#pragma once

#include <cstdint>
#include <string_view>

#include "velkin_contracts/enums.hpp"

namespace velkin_contracts::defaults {

// A new component's heartbeat source and the one metadata key its heartbeats may carry.
inline constexpr std::int64_t kHeartbeatIntervalSeconds = 60;
inline constexpr std::int64_t kGracePeriodSeconds = 30;
inline constexpr std::string_view kMetadataKey = "queue_depth";

// A beat that names no status reports this one.
inline constexpr ComponentStatus kBeatStatus = ComponentStatus::Operational;

// A new alert rule fires at most once in this many seconds.
inline constexpr std::int64_t kAlertCooldownSeconds = 300;

// A maintenance window declared without a length or a title.
inline constexpr std::int64_t kMaintenanceMinutes = 60;
inline constexpr std::string_view kMaintenanceTitle = "planned maintenance";

}  // namespace velkin_contracts::defaults
