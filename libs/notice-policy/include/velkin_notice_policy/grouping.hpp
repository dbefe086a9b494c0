// The notices of one group to one receiver, sent as one delivery: a list, with a line for people
// that says what became of the group's component and of the others in it,
// "orders-db: major outage; 20 dependents degraded".
//
//   {"about":"orders-db","group_by":"dependency_root","kind":"group","notifications":[…],
//    "receiver":"chat","summary":"…","version":1}
#pragma once

#include <vector>

#include "velkin_notice_policy/delivery.hpp"

namespace velkin_notice_policy {

// `members`: at least one, all of one group; the delivery takes the first's key behind the
// group's, and the earliest first_at.
[[nodiscard]] Delivery group_delivery(const std::vector<Delivery>& members);

}  // namespace velkin_notice_policy
