/*
 * Links the NotifyTarget alternatives to the kTargetVariants table: a position in that table
 * becomes a target through make_target, and variant_tagged and variant_coded find the position for
 * a JSON tag or a journal code. reference_of gives the reference text of the three alternatives
 * that carry one.
 */
#include "velkin_contracts/notify_targets.hpp"

#include "velkin_contracts/enums.hpp"

namespace velkin_contracts {

// The view points into `target`'s own string, so it is valid only while that target lives
// unchanged. KeldeskNotification has no reference and gives std::nullopt.
std::optional<std::string_view> reference_of(const NotifyTarget& target) {
  return std::visit(
      [](const auto& t) -> std::optional<std::string_view> {
        // Each line is compiled only for the alternative that has that member; the others fall
        // through to std::nullopt.
        if constexpr (requires { t.template_reference; }) return t.template_reference;
        if constexpr (requires { t.endpoint_reference; }) return t.endpoint_reference;
        if constexpr (requires { t.secret_reference; }) return t.secret_reference;
        return std::nullopt;
      },
      target);
}

// `position` is an index as variant_tagged and variant_coded return it. Any position other than 1,
// 2 or 3 gives KeldeskNotification and drops `reference`.
NotifyTarget make_target(std::size_t position, std::string reference) {
  switch (position) {
    case 1: return QuillonTask{std::move(reference)};
    case 2: return FerrowSignedWebhook{std::move(reference)};
    case 3: return SmtpByReference{std::move(reference)};
    default: return KeldeskNotification{};
  }
}

// A linear search that returns the first entry whose tag equals `tag` exactly, or std::nullopt.
std::optional<std::size_t> variant_tagged(std::string_view tag) {
  for (std::size_t i = 0; i < kTargetVariants.size(); ++i) {
    if (kTargetVariants[i].tag == tag) return i;
  }
  return std::nullopt;
}

// The same search as variant_tagged, by journal code.
std::optional<std::size_t> variant_coded(std::uint8_t code) {
  for (std::size_t i = 0; i < kTargetVariants.size(); ++i) {
    if (kTargetVariants[i].journal_code == code) return i;
  }
  return std::nullopt;
}

// Lists every tag of kTargetVariants in table order, as used in read_target's message for an
// unknown tag.
std::string target_tags_one_of() {
  std::array<std::string_view, kTargetVariants.size()> tags{};
  for (std::size_t i = 0; i < tags.size(); ++i) tags[i] = kTargetVariants[i].tag;
  return one_of(tags.data(), tags.size());
}

}  // namespace velkin_contracts
