/*
 * Checks slug text and builds a Slug from it. validate refuses, in this order, empty text, text
 * over kMaxBytes, any byte other than a-z, 0-9 or '-', a hyphen at either end, and any "--". from
 * moves the string into a Slug only when validate passes.
 */
#include "brask_contracts/slug.hpp"

namespace brask_contracts::ids {
namespace {

// Every failure is an invalid_id error tagged "Slug" and carries the given detail.
std::unexpected<brask_error::CoreError> refuse(std::string detail) {
  return std::unexpected(brask_error::CoreError::invalid_id("Slug", std::move(detail)));
}

bool allowed(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::expected<void, brask_error::CoreError> Slug::validate(std::string_view text) {
  if (text.empty()) return refuse("must not be empty");
  if (text.size() > kMaxBytes) {
    return refuse("must be at most " + std::to_string(kMaxBytes) + " bytes, got " +
                  std::to_string(text.size()));
  }
  for (char c : text) {
    if (!allowed(c)) return refuse("may contain only lowercase ASCII letters, digits and hyphens");
  }
  // front and back are defined here only because empty text was refused first.
  if (text.front() == '-' || text.back() == '-') return refuse("must not start or end with a hyphen");
  if (text.find("--") != std::string_view::npos) return refuse("must not contain consecutive hyphens");
  return {};
}

std::expected<Slug, brask_error::CoreError> Slug::from(std::string text) {
  auto valid = validate(text);
  if (!valid) return std::unexpected(std::move(valid).error());
  return Slug(std::move(text));
}

}  // namespace brask_contracts::ids
