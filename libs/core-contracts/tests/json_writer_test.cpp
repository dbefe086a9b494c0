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

TEST(JsonWriterTest, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  append_escaped(out, "q\"b\\s\b\t\n\f\r\x01\x1b/\x7f\xC3\xA9");
  EXPECT_EQ(out, "\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001b/\x7f\xC3\xA9\"");
}

TEST(JsonWriterTest, CompactValuesSortTheirKeys) {
  Value v = Value::Object{{"total", Value(3)},
                          {"fired", Value(std::uint64_t{18446744073709551615u})},
                          {"list", Value::Array{Value("x"), Value(nullptr), Value(false)}}};
  EXPECT_EQ(to_compact(v), R"({"fired":18446744073709551615,"list":["x",null,false],"total":3})");
  EXPECT_EQ(to_compact(Value::Array{}), "[]");
}

}  // namespace
}  // namespace brask_contracts::json
