// Typed identifiers: distinct types over one 16-byte UUID, so that identifiers of
// different kinds cannot be mixed up. Each kind is one line:
//
//   using TenantId = Id<struct TenantIdTag>;
//   TenantId t = TenantId::new_id();          // random version 4
//   auto parsed = TenantId::from_str(text);   // std::expected<TenantId, UuidError>
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include "brask_contracts/uuid.hpp"

namespace brask_contracts::ids {

template <class Tag>
class Id {
 public:
  constexpr Id() = default;  // the nil identifier
  constexpr explicit Id(const Uuid& uuid) : uuid_(uuid) {}

  [[nodiscard]] static Id new_id() { return Id(Uuid::new_v4()); }
  [[nodiscard]] static std::expected<Id, UuidError> from_str(std::string_view text) {
    auto uuid = Uuid::parse(text);
    if (!uuid) return std::unexpected(std::move(uuid).error());
    return Id(*uuid);
  }

  [[nodiscard]] const Uuid& uuid() const { return uuid_; }
  [[nodiscard]] std::string to_string() const { return uuid_.to_string(); }
  void append_to(std::string& out) const { uuid_.append_to(out); }

  auto operator<=>(const Id&) const = default;

 private:
  Uuid uuid_;
};

using Pseudonym = Id<struct PseudonymTag>;
using TenantId = Id<struct TenantIdTag>;
using WorkspaceId = Id<struct WorkspaceIdTag>;
using DeviceId = Id<struct DeviceIdTag>;
using IdentityId = Id<struct IdentityIdTag>;
using KeyId = Id<struct KeyIdTag>;
using ObjectId = Id<struct ObjectIdTag>;
using EnvelopeId = Id<struct EnvelopeIdTag>;
using PolicyId = Id<struct PolicyIdTag>;
using AuditEventId = Id<struct AuditEventIdTag>;
using BackupId = Id<struct BackupIdTag>;
using NodeId = Id<struct NodeIdTag>;
using CapabilityId = Id<struct CapabilityIdTag>;
using SyncId = Id<struct SyncIdTag>;
using ConfigId = Id<struct ConfigIdTag>;
using DecisionId = Id<struct DecisionIdTag>;

}  // namespace brask_contracts::ids
