/*
 * Unit tests for the pull-style JSON Reader. Each case drives the reader directly and compares
 * either the value read or the error turned into text by describe, which adds a line and column.
 * The cases cover syntax errors, string decoding, skipping deep or semantically odd values, value
 * descriptions, stepwise object and array reads, taking a key by name, and progress callbacks.
 */
#include "brask_contracts/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brask_contracts::json {
namespace {

// Skips one whole value and expects only whitespace after it; the error, if any, as text.
std::string skip_all(std::string_view input) {
  // Calling finish after the value is what turns leftover bytes into a trailing characters error.
  Reader r(input);
  auto skipped = r.skip_value();
  if (!skipped) return describe(input, skipped.error());
  auto done = r.finish();
  if (!done) return describe(input, done.error());
  return "ok";
}

// Columns count bytes from 1 on the current line and point at the offending byte. At end of input
// they equal the bytes read on that line, so empty input reports column 0 and "[1, 2" reports
// column 5.
TEST(JsonReaderTest, SyntaxErrorsCarryTheirPosition) {
  const struct {
    std::string input;
    const char* expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[\"\\u12", "EOF while parsing a string at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"[?]", "expected value at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(skip_all(c.input), c.expected);
  }
}

TEST(JsonReaderTest, DecodesStringsAndRefusesBadUnicode) {
  const struct {
    std::string input;
    std::string expected;  // the decoded text, or the error
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"\"ab\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\\n\xC3\"", "invalid unicode code point at line 1 column 4"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Reader r(c.input);
    auto s = r.read_string();
    EXPECT_EQ(s ? std::string(*s) : describe(c.input, s.error()), c.expected);
  }
}

// Nesting 100000 deep, as arrays and as objects, must skip fully. Left unclosed, it fails at
// column 100000, the last byte read.
TEST(JsonReaderTest, SkipsDeepNestingWithoutRecursion) {
  const std::size_t depth = 100000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(skip_all(deep), "ok");
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  EXPECT_EQ(skip_all(objects), "ok");
  EXPECT_EQ(skip_all(std::string(depth, '[')),
            "EOF while parsing a list at line 1 column " + std::to_string(depth));
}

// Skipping checks syntax only. A lone surrogate escape and numbers too big to hold pass here,
// though reading or describing such values fails in the other tests.
TEST(JsonReaderTest, SkippedValuesAreCheckedForSyntaxOnly) {
  EXPECT_EQ(skip_all(R"({"a": [1, -2.5e10, true, false, null, {"b": {}}, []], "c": "\ud800"})"),
            "ok");
  EXPECT_EQ(skip_all("[1e400, 123456789012345678901234567890]"), "ok");
}

TEST(JsonReaderTest, DescribesFoundValues) {
  const struct {
    const char* input;
    const char* description;
  } cases[] = {
      {"5", "integer `5`"},           {"-1.5", "floating point `-1.5`"},
      {"true", "boolean `true`"},     {"null", "null"},
      {R"("a\"b")", R"(string "a\"b")"}, {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto d = r.describe_value();
    ASSERT_TRUE(d.has_value()) << c.input;
    EXPECT_EQ(*d, c.description);
  }
  // 1e400 is valid syntax, but describe_value reports it out of range, at its last byte, column 5.
  Reader huge("1e400");
  EXPECT_EQ(describe("1e400", huge.describe_value().error()),
            "number out of range at line 1 column 5");
}

TEST(JsonReaderTest, ObjectsAndArraysStepByStep) {
  const std::string input = R"( { "a" : [ 1 , "x" ] , "b\u0063" : {} } )";
  Reader r(input);
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(r.next_key().value(), std::optional<std::string_view>("a"));
  ASSERT_TRUE(r.begin_array());
  EXPECT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_number()->text, "1");
  EXPECT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_string().value(), "x");
  // The false from next_element consumes the ']', so next_key continues in the outer object.
  EXPECT_FALSE(r.next_element().value());
  EXPECT_EQ(r.next_key().value(), std::optional<std::string_view>("bc"));
  ASSERT_TRUE(r.begin_object());
  // The first nullopt closes the empty inner object and the second closes the outer one; finish
  // then sees only whitespace.
  EXPECT_EQ(r.next_key().value(), std::nullopt);
  EXPECT_EQ(r.next_key().value(), std::nullopt);
  EXPECT_TRUE(r.finish());
}

// A key tried by name is consumed only when it is written plainly and followed by ":"; anything
// else is left whole for next_key, which reads it or reports the fault at its usual place.
TEST(JsonReaderTest, KeyTriedByNameIsTakenOnlyWhenPlain) {
  struct Case {
    std::string_view input;
    bool taken;
    std::string then;  // next_key's key afterwards, or its error
  };
  const Case cases[] = {
      {R"({ "name" : 1})", true, "}"},
      {R"({"nam":1})", false, "nam"},
      {R"({"names":1})", false, "names"},
      {R"({"n\u0061me":1})", false, "name"},
      {R"({"name" 1})", false, "expected `:` at line 1 column 9"},
      {R"({})", false, "}"},
      {R"({"name)", false, "EOF while parsing a string at line 1 column 6"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    ASSERT_TRUE(r.begin_object());
    EXPECT_EQ(r.next_key_is("name"), c.taken) << c.input;
    // When the key is taken, its colon goes with it, so the next read is the value.
    if (c.taken) {
      ASSERT_TRUE(r.read_number());
      EXPECT_EQ(r.next_key().value(), std::nullopt);
      continue;
    }
    const auto key = r.next_key();
    if (!key) {
      EXPECT_EQ(describe(c.input, key.error()), c.then) << c.input;
    } else {
      // When next_key reaches the end of the object, value_or turns it into "}" so it can be
      // compared with the expected text.
      EXPECT_EQ(key->value_or("}"), c.then) << c.input;
    }
  }
  // After the first member, the comma before the key is taken with it.
  const std::string_view input = R"({"a":1 , "name":2,"b":3})";
  Reader r(input);
  ASSERT_TRUE(r.begin_object());
  EXPECT_FALSE(r.next_key_is("name"));
  EXPECT_EQ(r.next_key().value(), std::optional<std::string_view>("a"));
  ASSERT_TRUE(r.read_number());
  EXPECT_TRUE(r.next_key_is("name"));
  ASSERT_TRUE(r.read_number());
  EXPECT_FALSE(r.next_key_is("name"));
  EXPECT_EQ(r.next_key().value(), std::optional<std::string_view>("b"));
}

// The input is 1 + 100 × 19 + 3 = 1904 bytes, and reports come only as an object begins. Each
// report therefore lands at least 500 bytes after the previous one and within one 19-byte element
// of that mark, which gives three reports past 500, 1000 and 1500.
TEST(JsonReaderTest, ReportsProgressEveryStepAsObjectsBegin) {
  std::string input = "[";
  for (int i = 0; i < 100; ++i) input += R"({"k":"0123456789"},)";  // 19 bytes each
  input += "{}]";
  Reader r(input);
  std::vector<std::size_t> reported;
  r.report_progress(500, [&](std::size_t offset) { reported.push_back(offset); });
  ASSERT_TRUE(r.begin_array());
  while (r.next_element().value()) {
    ASSERT_TRUE(r.begin_object());
    while (r.next_key().value()) ASSERT_TRUE(r.read_string());
  }
  ASSERT_TRUE(r.finish());
  ASSERT_EQ(reported.size(), 3u);
  std::size_t last = 0;
  for (const std::size_t offset : reported) {
    EXPECT_GE(offset, last + 500);
    EXPECT_LT(offset, last + 500 + 19);
    last = offset;
  }
}

}  // namespace
}  // namespace brask_contracts::json
