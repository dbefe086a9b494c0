// Slug: a short lower-case name ("api-gateway"): 1 to 64 bytes of a-z, 0-9 and single
// hyphens, neither first nor last.
//
//   auto slug = Slug::from(std::string("saltline"));  // std::expected<Slug, CoreError>
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "brask_error/core_error.hpp"

namespace brask_contracts::ids {

class Slug {
 public:
  static constexpr std::size_t kMaxBytes = 64;

  // An empty placeholder, only to be assigned a real slug; every other constructor validates.
  Slug() = default;

  [[nodiscard]] static std::expected<void, brask_error::CoreError> validate(std::string_view text);
  [[nodiscard]] static std::expected<Slug, brask_error::CoreError> from(std::string text);

  [[nodiscard]] const std::string& str() const { return text_; }

  bool operator==(const Slug&) const = default;

 private:
  explicit Slug(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace brask_contracts::ids
