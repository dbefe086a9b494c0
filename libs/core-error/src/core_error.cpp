/*
 * Renders a CoreError message by visiting its variant with MessageOf, which has one overload per
 * alternative. Each overload joins a fixed prefix with the payload's fields as they are, with no
 * quoting or escaping. A new alternative in CoreError::Variant needs a matching overload here for
 * std::visit to compile.
 */
#include "brask_error/core_error.hpp"

namespace brask_error {
namespace {

struct MessageOf {
  std::string operator()(const InvalidId& e) const {
    return "invalid " + e.id_kind + " identifier: " + e.detail;
  }
  std::string operator()(const UnsupportedVersion& e) const {
    // The range is written as min "..=" max, for example "(supported 1..=2)".
    return "unsupported contract version: " + e.found + " (supported " + e.min + "..=" + e.max + ")";
  }
  std::string operator()(const Serialization& e) const {
    return "canonical serialization failed: " + e.detail;
  }
  std::string operator()(SignatureInvalid) const { return "signature verification failed"; }
  std::string operator()(const UnknownAlgorithm& e) const {
    return "unknown or rejected algorithm: " + e.algorithm;
  }
  std::string operator()(const EnvelopeExpired& e) const { return "envelope expired at " + e.at; }
  std::string operator()(const EnvelopeNotYetValid& e) const {
    return "envelope is not yet valid until " + e.until;
  }
  std::string operator()(EncryptionFailed) const { return "encryption failed"; }
  std::string operator()(DecryptionFailed) const { return "decryption failed"; }
  std::string operator()(const Validation& e) const { return "validation failed: " + e.detail; }
  std::string operator()(const UnknownProduct& e) const { return "unknown product: " + e.product; }
};

}  // namespace

std::string CoreError::message() const { return std::visit(MessageOf{}, value_); }

}  // namespace brask_error
