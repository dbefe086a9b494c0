/*
 * Tests the UUID-based identifier types. It covers parsing the hyphenated, simple, braced and
 * urn:uuid layouts in either case to the lowercase hyphenated form, and the messages Uuid::parse
 * gives. It also checks the shape and uniqueness of new random ids, ordering, and that distinct
 * identifier kinds do not convert into one another.
 */
#include "brask_contracts/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brask_contracts::ids {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, FourLayoutsAndUpperCaseParseToTheCanonicalForm) {
  // Lowercase hyphenated, 32 bare digits, braced, urn:uuid-prefixed and uppercase input all give
  // the same canonical text.
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    SCOPED_TRACE(text);
    auto parsed = TenantId::from_str(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->to_string(), kCanonical);
  }
}

TEST(UuidTest, ParseErrorsNameTheFault) {
  // Character positions in the messages start at 1: the trailing g is the 36th character. A brace
  // not closed at the end and the uppercase URN prefix fail on their first character, {} is one
  // group, 31 bare digits is a length error, and a byte that is not valid UTF-8 gives its own
  // message.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c}x", "invalid character: found `{` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0é", "invalid character: found `é` at 35"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c88", "invalid group length in group 4: expected 12, found 13"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"", "invalid length: found 0"},
      {std::string("67e55044\xff"), "non-UTF8 input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  EXPECT_EQ(UuidError::other().message(), "failed to parse a UUID");
}

TEST(UuidTest, NewIdsAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    // In a random version 4 id the character at index 14 is the version digit 4, and the one at
    // index 19 holds the variant, one of 8, 9, a or b.
    const std::string text = NodeId::new_id().to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    seen.insert(text);
  }
  // All 100 generated ids are expected to differ.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, OrderFollowsTheBytesAndTheText) {
  auto id = [](const char* text) { return *WorkspaceId::from_str(text); };
  // Ordering follows the 16 bytes from first to last. Since each byte is two hex digits in order,
  // it also follows the lowercase text, and letter case does not affect equality.
  const auto a = id("0f000000-0000-4000-8000-000000000000");
  const auto b = id("a0000000-0000-4000-8000-000000000000");
  const auto c = id("f0000000-0000-4000-8000-000000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(a, id("0F000000-0000-4000-8000-000000000000"));
  // Two bytes that differ in opposite directions: the earlier byte decides, at either end.
  EXPECT_LT(id("01ff0000-0000-4000-8000-000000000000"), id("02000000-0000-4000-8000-000000000000"));
  EXPECT_LT(id("00000000-0000-4000-8000-0000000001ff"), id("00000000-0000-4000-8000-000000000200"));
  EXPECT_LT(id("00000000-0000-40ff-8000-000000000000"), id("00000000-0000-4100-8000-000000000000"));
}

TEST(UuidTest, IdentifierKindsAreDistinctTypes) {
  // Each identifier kind is its own type: one kind neither converts to nor constructs another.
  static_assert(!std::is_convertible_v<TenantId, WorkspaceId>);
  static_assert(!std::is_constructible_v<TenantId, WorkspaceId>);
}

}  // namespace
}  // namespace brask_contracts::ids
