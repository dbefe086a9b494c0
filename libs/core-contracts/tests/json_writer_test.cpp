/*
 * Tests the JSON Writer by building documents one call at a time and comparing the result with
 * text built by hand. It covers the indented layout, keys and strings of every length from 0 to 70
 * at several nesting depths, the escaping done by append_escaped, and to_compact on Value trees.
 * In Indented style each nesting level adds two spaces, empty containers stay on one line and a
 * key is followed by ": ". Compact style writes no whitespace at all.
 */
#include "brask_contracts/json/writer.hpp"

#include <gtest/gtest.h>

#include "brask_contracts/json/value.hpp"

namespace brask_contracts::json {
namespace {

TEST(JsonWriterTest, IndentedLayout) {
  std::string out;
  Writer w(out, Writer::Style::Indented);
  w.begin_object();
  w.key("a");
  w.begin_object();
  w.end_object();
  w.key("b");
  w.begin_array();
  w.integer(-5);
  w.begin_array();
  w.boolean(true);
  w.null();
  w.end_array();
  w.end_array();
  w.key("c");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"a\": {},\n  \"b\": [\n    -5,\n    [\n      true,\n      null\n    ]\n  ],\n"
            "  \"c\": []\n}");
}

// Keys and strings of every length the writer copies in blocks, at depths below and beyond the
// indentation it copies whole.
TEST(JsonWriterTest, EveryLengthAndDepthIsWrittenWhole) {
  for (const std::size_t depth : {1, 5, 31, 32, 40}) {
    std::string out;
    Writer w(out, Writer::Style::Indented);
    std::string expected;
    for (std::size_t d = 0; d < depth; ++d) {
      w.begin_object();
      w.plain_key("k");
      // Each object level opens with "{" and a newline, then two spaces per level: at d=0 the key
      // "k" sits under two spaces, and the nested value follows it on the same line after ": ".
      expected += "{\n" + std::string(2 * (d + 1), ' ') + "\"k\": ";
    }
    w.begin_array();
    expected += "[";
    // Array elements sit one level deeper than the innermost object: at depth 5 that is twelve
    // spaces.
    const std::string indent(2 * (depth + 1), ' ');
    for (std::size_t n = 0; n <= 70; ++n) {
      w.plain_string(std::string(n, 'p'));
      w.string(std::string(n, 's'));
      // The first element follows "[" with only a newline, and every later one is preceded by ",".
      // With plain content, plain_string and string produce the same quoted text.
      expected += (n == 0 ? "\n" : ",\n") + indent + '"' + std::string(n, 'p') + "\",\n" + indent + '"' +
                  std::string(n, 's') + '"';
    }
    w.end_array();
    // The closing bracket returns to the innermost object's indentation, and each closing brace
    // then steps out two more spaces.
    expected += "\n" + std::string(2 * depth, ' ') + "]";
    for (std::size_t d = depth; d-- > 0;) {
      w.end_object();
      expected += "\n" + std::string(2 * d, ' ') + "}";
    }
    EXPECT_EQ(out, expected) << "depth " << depth;
  }
  // Compact style puts no space after a colon or comma, and the key for n=0 is the empty string.
  std::string out;
  Writer w(out, Writer::Style::Compact);
  w.begin_object();
  for (std::size_t n = 0; n <= 70; ++n) {
    w.plain_key(std::string(n, 'k'));
    w.integer(-static_cast<std::int64_t>(n));
  }
  w.end_object();
  std::string expected = "{";
  for (std::size_t n = 0; n <= 70; ++n) {
    // For n=0 the value -0 is expected as "0", not "-0".
    expected += (n == 0 ? "\"" : ",\"") + std::string(n, 'k') + "\":" + (n == 0 ? "0" : "-" + std::to_string(n));
  }
  EXPECT_EQ(out, expected + "}");
}

TEST(JsonWriterTest, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  append_escaped(out, "q\"b\\s\b\t\n\f\r\x01\x1b/\x7f\xC3\xA9");
  EXPECT_EQ(out, "\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001b/\x7f\xC3\xA9\"");
}

TEST(JsonWriterTest, CompactValuesSortTheirKeys) {
  Value v = Value::Object{{"total", Value(3)},
                          {"fired", Value(std::uint64_t{18446744073709551615u})},
                          {"list", Value::Array{Value("x"), Value(nullptr), Value(false)}}};
  // Keys come out in byte order (fired, list, total) whatever order the initializer used, and the
  // largest uint64 value is written exactly.
  EXPECT_EQ(to_compact(v), R"({"fired":18446744073709551615,"list":["x",null,false],"total":3})");
  EXPECT_EQ(to_compact(Value::Array{}), "[]");
  // Numbers in the shortest form that reads back the same.
  EXPECT_EQ(to_compact(Value::Array{Value(99.9), Value(99.95), Value(100.0), Value(1e-7)}), "[99.9,99.95,100,1e-07]");
}

}  // namespace
}  // namespace brask_contracts::json
