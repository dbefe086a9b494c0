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
  // A key whose text the caller appends itself, known to need no escaping (field names,
  // identifiers): `append(out)` is called between the quotes.
  template <class Append>
  void plain_key(Append&& append) {
    before_value();
    out_ += '"';
    append(out_);
    after_plain_key();
  }

  void string(std::string_view text) {
    before_value();
    append_escaped(out_, text);
  }
  // A string whose content the caller appends itself, known to need no escaping
  // (identifiers, timestamps): `append(out)` is called between the quotes.
  template <class Append>
  void plain_string(Append&& append) {
    before_value();
    out_ += '"';
    append(out_);
    out_ += '"';
  }
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
  }
  void null() {
    before_value();
    out_ += "null";
  }

 private:
  void open(char bracket);
  void close(char bracket);
  // A comma and a line end before a member or element, unless it is the first or follows a key.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (has_members_.empty()) return;
    if (has_members_.back()) out_ += ',';
    has_members_.back() = true;
    new_line();
  }
  void after_plain_key() {
    out_ += style_ == Style::Compact ? std::string_view("\":") : std::string_view("\": ");
    after_key_ = true;
  }
  void new_line();

  std::string& out_;
  Style style_;
  std::vector<std::uint8_t> has_members_;  // one entry per open container
  bool after_key_ = false;
};

}  // namespace brask_contracts::json
