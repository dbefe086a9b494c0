/*
 * Checks that each CoreError alternative renders its expected message, and that alternatives keep
 * their positions in the variant. InvalidId is at index 0, Validation at index 9 and
 * UnknownProduct at index 10.
 */
#include "brask_error/core_error.hpp"

#include <gtest/gtest.h>

namespace brask_error {
namespace {

TEST(CoreErrorTest, EveryVariantRendersItsMessage) {
  // Each payload in the table becomes a CoreError through the implicit constructor.
  const struct {
    CoreError error;
    const char* message;
  } cases[] = {
      {InvalidId{"Slug", "must not be empty"}, "invalid Slug identifier: must not be empty"},
      {UnsupportedVersion{"3", "1", "2"}, "unsupported contract version: 3 (supported 1..=2)"},
      {Serialization{"x"}, "canonical serialization failed: x"},
      {SignatureInvalid{}, "signature verification failed"},
      {UnknownAlgorithm{"rot13"}, "unknown or rejected algorithm: rot13"},
      {EnvelopeExpired{"2024-05-01T10:00:00Z"}, "envelope expired at 2024-05-01T10:00:00Z"},
      {EnvelopeNotYetValid{"2024-05-01T10:00:00Z"},
       "envelope is not yet valid until 2024-05-01T10:00:00Z"},
      {EncryptionFailed{}, "encryption failed"},
      {DecryptionFailed{}, "decryption failed"},
      {Validation{"bad"}, "validation failed: bad"},
      {UnknownProduct{"nope"}, "unknown product: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(CoreErrorTest, VariantsKeepDeclarationOrder) {
  // The indices follow the Variant list, so reordering that list changes them and fails this test.
  EXPECT_EQ(CoreError(InvalidId{}).value().index(), 0u);
  EXPECT_EQ(CoreError(Validation{}).value().index(), 9u);
  EXPECT_EQ(CoreError(UnknownProduct{}).value().index(), 10u);
}

}  // namespace
}  // namespace brask_error
