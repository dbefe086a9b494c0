// A JSON writer appending to a string, in one of two layouts:
//   Indented: two spaces a level, one member or element a line, ": " after keys, "{}" and
//             "[]" when empty, no line end after the last bracket;
//   Compact:  no whitespace at all.
// Strings are escaped minimally: \" \\ \b \t \n \f \r, other control characters as \u00XX;
// everything else, "/" and non-ASCII included, is written as is.
//
//   std::string out;
//   Writer w(out, Writer::Style::Indented);
//   w.begin_object(); w.key("a"); w.integer(1); w.end_object();   // {\n  "a": 1\n}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brask_contracts::json {

// Appends `text` as a JSON string literal, quotes included.
void append_escaped(std::string& out, std::string_view text);

class Writer {
 public:
  enum class Style { Indented, Compact };

  Writer(std::string& out, Style style) : out_(out), style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  // A key known to need no escaping (field names, identifiers).
  void plain_key(std::string_view name);

  void string(std::string_view text);
  // A string known to need no escaping (identifiers, timestamps, enumeration texts).
  void plain_string(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  // A finite number in the shortest form that reads back as the same double ("99.9", "1e-07").
  void number(double value);
  void boolean(bool value);
  void null();

 private:
  void open(char bracket);
  void close(char bracket);
  // A comma and a line end before a member or element, unless it is the first or follows a key;
  // then at most `most` bytes made in place by `fill(char* at)`, which returns their end.
  template <class Fill>
  void value_made(std::size_t most, Fill fill);
  void before_value();
  // A comma when asked, then the line end and indentation where the style has them.
  void separate(bool comma);

  std::string& out_;
  Style style_;
  std::vector<std::uint8_t> has_members_;  // one entry per open container
  bool after_key_ = false;
};

}  // namespace brask_contracts::json
