/*
 * Checks Slug::from and Slug::validate: an accepted slug keeps its text unchanged, and a refused
 * one carries the message of the first rule it breaks, prefixed with "invalid Slug identifier: ".
 */
#include "brask_contracts/slug.hpp"

#include <gtest/gtest.h>

namespace brask_contracts::ids {
namespace {

TEST(SlugTest, AcceptsValidSlugs) {
  // The single letter and the 64-byte string sit at the two ends of the accepted length range.
  for (const std::string& text : {std::string("api-gateway"), std::string("a"), std::string("a1-b2"), std::string(64, 'z')}) {
    SCOPED_TRACE(text);
    auto slug = Slug::from(text);
    ASSERT_TRUE(slug.has_value()) << slug.error().message();
    EXPECT_EQ(slug->str(), text);
  }
}

TEST(SlugTest, RulesApplyInOrder) {
  const std::string chars = "may contain only lowercase ASCII letters, digits and hyphens";
  const std::string edge = "must not start or end with a hyphen";
  // The rules are checked in this order: empty, length, characters, a hyphen at either end,
  // consecutive hyphens. So 65 uppercase letters report the length, 33 bytes of 0xC3 (within 64)
  // report the characters, and "-" or "--" report the edge rule before the consecutive one.
  const struct {
    std::string text;
    std::string detail;
  } cases[] = {
      {"", "must not be empty"},
      {std::string(65, 'a'), "must be at most 64 bytes, got 65"},
      {std::string(65, 'A'), "must be at most 64 bytes, got 65"},
      {std::string(33, '\xC3') , "may contain only lowercase ASCII letters, digits and hyphens"},
      {"Api", chars},
      {"api_gw", chars},
      {"api gw", chars},
      {"\xC3\xA4", chars},
      {"-api", edge},
      {"api-", edge},
      {"-", edge},
      {"--", edge},
      {"api--gw", "must not contain consecutive hyphens"},
      {"abcdefghijklmnopqrstu--v", "must not contain consecutive hyphens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto valid = Slug::validate(c.text);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().message(), "invalid Slug identifier: " + c.detail);
  }
  // 33 two-byte characters are 66 bytes: the length rule sees bytes.
  EXPECT_EQ(Slug::validate(std::string(66, '\xC3')).error().message(),
            "invalid Slug identifier: must be at most 64 bytes, got 66");
}

}  // namespace
}  // namespace brask_contracts::ids
