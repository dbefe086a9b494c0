// A pull reader over a JSON text held whole in memory. It keeps only a byte offset while
// reading and knows nothing of what the values mean; callers ask for the value they expect:
//
//   Reader r(text);
//   TRY_VOID(r.begin_object());
//   while (auto key = TRY(r.next_key())) {          // std::optional<std::string_view>
//     if (*key == "name") name = TRY(r.read_string());
//     else TRY_VOID(r.skip_value());                // any depth, nothing built
//   }
//   TRY_VOID(r.finish());                           // only whitespace may follow
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask_contracts/json/error.hpp"

namespace brask_contracts::json {

enum class Kind { Null, Boolean, Number, String, Array, Object };

// A number as it stands in the text; `integer` when it has neither fraction nor exponent.
struct Number {
  std::string_view text;
  bool integer = true;
};

class Reader {
 public:
  explicit Reader(std::string_view input, std::size_t offset = 0) : input_(input), pos_(offset) {}

  // The kind of the next value, without consuming it.
  [[nodiscard, gnu::always_inline]] std::expected<Kind, Error> peek_kind() {
    skip_whitespace();
    if (pos_ < input_.size()) {
      switch (input_[pos_]) {
        case '"': return Kind::String;
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        default: break;
      }
    }
    return peek_other_kind();
  }

  [[nodiscard]] std::expected<void, Error> begin_object();
  // The next member's key, its ":" consumed; std::nullopt once the closing "}" is consumed.
  // The view stays valid until the next read.
  [[nodiscard]] std::expected<std::optional<std::string_view>, Error> next_key();

  // When the next member's key is `name` written plainly (`name` holds no quote, backslash or
  // control character), consumes it and its ":" and returns true. Otherwise consumes nothing
  // and returns false: next_key then reads the key or reports what is wrong. For members that
  // usually come in a known order.
  [[nodiscard]] bool next_key_is(std::string_view name);

  [[nodiscard]] std::expected<void, Error> begin_array();
  // True when another element follows; false once the closing "]" is consumed.
  [[nodiscard]] std::expected<bool, Error> next_element();
  // After the last expected element: the closing "]", or "trailing comma" / "trailing characters".
  [[nodiscard]] std::expected<void, Error> end_array();

  // A string's decoded, UTF-8-checked content; valid until the next read.
  [[nodiscard]] std::expected<std::string_view, Error> read_string();
  [[nodiscard]] std::expected<bool, Error> read_bool();
  [[nodiscard]] std::expected<void, Error> read_null();
  [[nodiscard]] std::expected<Number, Error> read_number();

  // Passes over one value of any depth, checking only its syntax, without recursion.
  [[nodiscard]] std::expected<void, Error> skip_value();
  // Consumes the next value and describes it for an "invalid type" message: integer `5`,
  // floating point `1.5`, boolean `true`, string "x", null, map or sequence.
  [[nodiscard]] std::expected<std::string, Error> describe_value();

  // Calls `passed` with the offset reached each time reading has gone about `step` bytes
  // further (looked at as each object begins), so that the owner of a large input can let go
  // of what lies behind.
  void report_progress(std::size_t step, std::function<void(std::size_t)> passed);

  // Succeeds when nothing but whitespace remains.
  [[nodiscard]] std::expected<void, Error> finish();

  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::string_view input() const { return input_; }

  // An error at the current offset (after the last consumed byte).
  [[nodiscard]] std::unexpected<Error> fail(std::string message) const;
  // An error on the next byte, not yet consumed.
  [[nodiscard]] std::unexpected<Error> fail_at_next(std::string message) const;
  [[nodiscard]] std::unexpected<Error> fail(Fault fault) const;
  [[nodiscard]] std::unexpected<Error> fail_at_next(Fault fault) const;

 private:
  // Most gaps between tokens are empty or one space; longer runs go the slow way.
  [[gnu::always_inline]] void skip_whitespace() {
    if (pos_ < input_.size() && static_cast<unsigned char>(input_[pos_]) > ' ') return;
    if (pos_ + 1 < input_.size() && input_[pos_] == ' ' && static_cast<unsigned char>(input_[pos_ + 1]) > ' ') {
      ++pos_;
      return;
    }
    skip_blank_run();
  }
  void skip_blank_run();
  [[nodiscard]] std::expected<Kind, Error> peek_other_kind();
  void report();
  [[nodiscard]] std::expected<void, Error> expect_value_start();
  [[nodiscard]] std::size_t find_string_stop(std::size_t pos, bool& non_ascii) const;
  [[nodiscard]] std::expected<std::string_view, Error> scan_string(bool decode);
  [[nodiscard]] std::expected<void, Error> scan_escape(bool decode);
  [[nodiscard]] std::expected<std::uint32_t, Error> scan_hex4();
  [[nodiscard]] std::expected<void, Error> scan_literal(std::string_view word);
  [[nodiscard]] std::expected<void, Error> scan_scalar();
  // After a value inside a container: consumes "," (true) or the closing bracket (false).
  [[nodiscard]] std::expected<bool, Error> after_member(char close);

  std::string_view input_;
  std::size_t pos_ = 0;
  std::string scratch_;
  bool first_member_ = false;  // set by begin_object/begin_array until the first member
  std::vector<char> skip_stack_;
  std::size_t progress_step_ = 0;
  std::size_t next_report_ = static_cast<std::size_t>(-1);
  std::function<void(std::size_t)> passed_;
};

}  // namespace brask_contracts::json
