// The variants of NotifyTarget, in its order, with what names each outside the program: the tag
// of the state file, the store and the receivers file, the member that holds its reference
// (keldesk_notification holds none), and the byte the journal codes it with.
//
//   variant_of(target);                   // 2 for a FerrowSignedWebhook
//   kTargetVariants[2].tag;               // "ferrow_signed_webhook"
//   make_target(2, "hooks/ops");          // FerrowSignedWebhook{"hooks/ops"}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velkin_contracts/records.hpp"

namespace velkin_contracts {

struct TargetVariant {
  std::string_view tag;
  std::string_view reference_field;  // empty: the variant holds no reference
  std::uint8_t journal_code;
};
inline constexpr std::array<TargetVariant, 4> kTargetVariants = {{
    {"keldesk_notification", "", 0},
    {"quillon_task", "template_reference", 1},
    {"ferrow_signed_webhook", "endpoint_reference", 2},
    {"smtp_by_reference", "secret_reference", 3},
}};
static_assert(std::variant_size_v<NotifyTarget> == kTargetVariants.size());

// The target's position in kTargetVariants.
[[nodiscard]] inline std::size_t variant_of(const NotifyTarget& target) { return target.index(); }
// The reference the target holds; std::nullopt for a variant that holds none.
[[nodiscard]] std::optional<std::string_view> reference_of(const NotifyTarget& target);
// The target of the variant at `position` (below kTargetVariants.size()) holding `reference`,
// which a variant without one leaves aside.
[[nodiscard]] NotifyTarget make_target(std::size_t position, std::string reference);
// The position of the variant named `tag`, or of the one the journal codes `code`.
[[nodiscard]] std::optional<std::size_t> variant_tagged(std::string_view tag);
[[nodiscard]] std::optional<std::size_t> variant_coded(std::uint8_t code);
// "one of `keldesk_notification`, ..." for a tag that names none.
[[nodiscard]] std::string target_tags_one_of();

}  // namespace velkin_contracts
