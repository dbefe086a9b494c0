// Identifiers of the health records: one distinct type per kind of record.
#pragma once

#include "brask_contracts/ids.hpp"

namespace velkin_contracts {

using brask_contracts::ids::Id;
using brask_contracts::ids::UuidError;

using ComponentId = Id<struct ComponentIdTag>;
using SourceId = Id<struct SourceIdTag>;
using IncidentId = Id<struct IncidentIdTag>;
using RuleId = Id<struct RuleIdTag>;
using AlertId = Id<struct AlertIdTag>;
using WindowId = Id<struct WindowIdTag>;

}  // namespace velkin_contracts
