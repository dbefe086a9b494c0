// CoreError: the error type of the core contracts, one variant per failure kind,
// each rendering one fixed message.
//
//   CoreError e = CoreError::validation("bad input");
//   e.message();  // "validation failed: bad input"
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brask_error {

// Rendered as "invalid <id_kind> identifier: <detail>".
struct InvalidId {
  std::string id_kind;
  std::string detail;
  bool operator==(const InvalidId&) const = default;
};
// Rendered as "<found> (supported <min>..=<max>)" after a fixed prefix.
struct UnsupportedVersion {
  std::string found;
  std::string min;
  std::string max;
  bool operator==(const UnsupportedVersion&) const = default;
};
struct Serialization {
  std::string detail;
  bool operator==(const Serialization&) const = default;
};
// Carries no data, so its message is fixed.
struct SignatureInvalid {
  bool operator==(const SignatureInvalid&) const = default;
};
struct UnknownAlgorithm {
  std::string algorithm;
  bool operator==(const UnknownAlgorithm&) const = default;
};
struct EnvelopeExpired {
  std::string at;
  bool operator==(const EnvelopeExpired&) const = default;
};
struct EnvelopeNotYetValid {
  std::string until;
  bool operator==(const EnvelopeNotYetValid&) const = default;
};
struct EncryptionFailed {
  bool operator==(const EncryptionFailed&) const = default;
};
struct DecryptionFailed {
  bool operator==(const DecryptionFailed&) const = default;
};
struct Validation {
  std::string detail;
  bool operator==(const Validation&) const = default;
};
struct UnknownProduct {
  std::string product;
  bool operator==(const UnknownProduct&) const = default;
};

// Holds exactly one failure payload. Equality compares which alternative is held and then that
// alternative's fields.
class CoreError {
 public:
  using Variant =
      std::variant<InvalidId, UnsupportedVersion, Serialization, SignatureInvalid, UnknownAlgorithm,
                   EnvelopeExpired, EnvelopeNotYetValid, EncryptionFailed, DecryptionFailed,
                   Validation, UnknownProduct>;

  // Any payload the variant can be built from converts implicitly, so a function returning
  // CoreError, or std::expected with it, can return InvalidId{...} directly. The requires clause
  // keeps other types out of overload resolution.
  template <class Payload>
    requires std::is_constructible_v<Variant, Payload&&>
  CoreError(Payload&& payload) : value_(std::forward<Payload>(payload)) {}  // NOLINT: implicit

  static CoreError invalid_id(std::string id_kind, std::string detail) {
    return InvalidId{std::move(id_kind), std::move(detail)};
  }
  static CoreError validation(std::string detail) { return Validation{std::move(detail)}; }

  // The order of alternatives in Variant fixes each one's index(), and the tests check index 0, 9
  // and 10.
  [[nodiscard]] const Variant& value() const { return value_; }
  // Built by visiting the held payload; see core_error.cpp.
  [[nodiscard]] std::string message() const;

  bool operator==(const CoreError&) const = default;

 private:
  Variant value_;
};

}  // namespace brask_error
