/*
 * A pull reader over JSON text held in input_, with one byte cursor, pos_. The caller walks a
 * document with begin_object and next_key or next_key_is, begin_array and next_element or
 * end_array, the read_ methods for scalars, skip_value for unwanted values and finish at the end.
 * A key call leaves the cursor after the colon, so that member's value must be read or skipped
 * before the next key. The flag first_member_ carries between calls whether a comma is due, and
 * strings decoded from escapes live in scratch_ until the next such string. Every failure returns
 * an Error holding a Fault's message and a byte offset.
 */
#include "brask_contracts/json/reader.hpp"


#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "brask_contracts/debug_quoted.hpp"
#include "brask_contracts/utf8.hpp"
#include "json_string_stops.hpp"

namespace brask_contracts::json {
namespace {

// Bytes that end a run of plain string content: the quote, the backslash, control characters.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit of either case, or -1 for anything else: 'B' gives 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as one to four UTF-8 bytes chosen by its range: 0xE9 becomes 0xC3 0xA9.
// scan_escape, its caller here, passes at most 0x10FFFF and no lone surrogate.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether `length` bytes at `a` and `b` are the same: a word at a time, for short texts such as
// member names.
bool same_bytes(const char* a, const char* b, std::size_t length) {
  // Words are read through memcpy, so the bytes need no alignment; a length of 11 compares one
  // word, then 3 single bytes.
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether a JSON number fits a double; numbers too small for one read as zero.
bool float_in_range(std::string_view text) {
  // strtod reads up to a terminating NUL, which a view does not supply; hence the copy.
  const std::string copy(text);
  return !std::isinf(std::strtod(copy.c_str(), nullptr));
}

}  // namespace

// The error's offset is the cursor itself, for faults found at the current byte, such as the input
// ending.
std::unexpected<Error> Reader::fail(std::string message) const {
  return std::unexpected(Error{std::move(message), pos_});
}

std::unexpected<Error> Reader::fail_at_next(std::string message) const {
  // The offset is one past the byte under the cursor, so describe reports that byte's column
  // counted from 1; at the end of the input it stays at the end.
  return std::unexpected(Error{std::move(message), pos_ < input_.size() ? pos_ + 1 : pos_});
}

std::unexpected<Error> Reader::fail(Fault fault) const { return fail(std::string(message(fault))); }

std::unexpected<Error> Reader::fail_at_next(Fault fault) const {
  return fail_at_next(std::string(message(fault)));
}

// Moves pos_ to the first byte that is not a space, tab, line feed or carriage return, or to the
// end.
void Reader::skip_blank_run() {
  // A local cursor: stores to pos_ inside the loop could alias the bytes being read.
  const char* p = input_.data() + pos_;
  const char* const end = input_.data() + input_.size();
  // Most runs are a line end and the next line's indentation.
  if (end - p > 16 && *p == '\n') {
    // These are the sixteen bytes after the line feed, which the test end - p > 16 leaves room
    // for. The lowest bit the mask leaves clear is the first non-space byte, and the jump is taken
    // only when that byte is above ' ', so a tab or another line feed there falls through to the
    // full scan from the line feed.
    const unsigned others = ~lanes::equal_mask(reinterpret_cast<const unsigned char*>(p + 1), ' ') & 0xFFFFu;
    if (others != 0) {
      const unsigned first = static_cast<unsigned>(__builtin_ctz(others));
      if (static_cast<unsigned char>(p[1 + first]) > ' ') {
        pos_ += 1 + first;
        return;
      }
    }
  }
  // Indentation comes in runs: sixteen bytes a step.
  while (end - p >= 16) {
    // When all sixteen bytes are blank, the loop moves on; otherwise the lowest clear bit puts the
    // cursor on the first byte that is not.
    const unsigned others = ~lanes::blank_mask(reinterpret_cast<const unsigned char*>(p)) & 0xFFFFu;
    if (others != 0) {
      pos_ = static_cast<std::size_t>(p - input_.data()) + static_cast<std::size_t>(__builtin_ctz(others));
      return;
    }
    p += 16;
  }
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  pos_ = static_cast<std::size_t>(p - input_.data());
}

// Classifies by the first byte only: t and f both read as Boolean, and a minus sign or digit reads
// as Number, whatever follows. The read_ methods check the rest. At the end of the input the fault
// is EofValue at the cursor; any other byte is ExpectedValue, pointing past it.
std::expected<Kind, Error> Reader::peek_other_kind() {
  if (pos_ >= input_.size()) return fail(Fault::EofValue);
  switch (input_[pos_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Boolean;
    case 'n': return Kind::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: return fail_at_next(Fault::ExpectedValue);
  }
}

std::expected<void, Error> Reader::expect_value_start() {
  // Usually peek_kind has just run and left the cursor on the value.
  if (pos_ < input_.size() && input_[pos_] > ' ') return {};
  // Otherwise peek_kind reports a missing or malformed value; the Kind it returns is not used.
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  return {};
}

// The step is raised to at least 1. Without a callback, next_report_ becomes the largest size_t,
// so the check in begin_object never fires; with one, the first report falls due step bytes past
// the cursor, e.g. step 4096 from offset 100 gives 4196.
void Reader::report_progress(std::size_t step, std::function<void(std::size_t)> passed) {
  progress_step_ = std::max<std::size_t>(step, 1);
  passed_ = std::move(passed);
  next_report_ = passed_ ? pos_ + progress_step_ : static_cast<std::size_t>(-1);
}

void Reader::report() {
  passed_(pos_);
  next_report_ = pos_ + progress_step_;
}

std::expected<void, Error> Reader::begin_object() {
  // Progress is checked only when an object opens, before the cursor moves, so a report comes at
  // the first object start at or past next_report_.
  if (pos_ >= next_report_) [[unlikely]] report();
  if (auto start = expect_value_start(); !start) return start;
  if (input_[pos_] != '{') return fail_at_next(Fault::ExpectedValue);
  ++pos_;
  // The next next_key needs no comma and may meet '}' at once. One flag serves all depths:
  // next_key and next_element clear it on taking the first member or the close, which is the state
  // an enclosing container is in after its own first member.
  first_member_ = true;
  return {};
}

// Returns the next key, or nullopt once '}' is consumed, and leaves the cursor past the colon. The
// first call accepts '}' at once; later calls need a comma, and a comma before '}' is a
// TrailingComma. A key with escapes is decoded into scratch_, so its view lasts only until the
// next such string.
std::expected<std::optional<std::string_view>, Error> Reader::next_key() {
  skip_whitespace();
  if (pos_ >= input_.size()) return fail(Fault::EofObject);
  char c = input_[pos_];
  if (first_member_) {
    first_member_ = false;
    if (c == '}') {
      ++pos_;
      return std::nullopt;
    }
  } else if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (pos_ >= input_.size()) return fail(Fault::EofObject);
    c = input_[pos_];
    if (c == '}') return fail_at_next(Fault::TrailingComma);
  } else if (c == '}') {
    ++pos_;
    return std::nullopt;
  } else {
    return fail_at_next(Fault::ExpectedCommaOrBrace);
  }
  // Keys must be strings: {1:2} fails here, pointing past the 1.
  if (c != '"') return fail_at_next(Fault::KeyMustBeString);
  auto key = scan_string(true);
  if (!key) return std::unexpected(std::move(key).error());
  skip_whitespace();
  if (pos_ >= input_.size()) return fail(Fault::EofObject);
  if (input_[pos_] != ':') return fail_at_next(Fault::ExpectedColon);
  ++pos_;
  return std::optional<std::string_view>(*key);
}

// Compares the next key with name byte for byte, without decoding, so a key written with escapes
// never matches. On a match, the cursor ends past the colon and first_member_ is cleared; on any
// mismatch, the cursor, including any comma taken, is put back and false is returned, so the
// caller can try another name or next_key.
bool Reader::next_key_is(std::string_view name) {
  const std::size_t start = pos_;
  skip_whitespace();
  if (!first_member_) {
    // After the first member a comma must come first; '}' or any other byte counts as a mismatch.
    if (pos_ >= input_.size() || input_[pos_] != ',') {
      pos_ = start;
      return false;
    }
    ++pos_;
    skip_whitespace();
  }
  const std::size_t size = input_.size();
  const char* key = input_.data() + pos_;
  const std::size_t length = name.size();
  // length + 3 counts both quotes and the colon, e.g. 5 bytes for "id":, which also keeps
  // key[length + 1] and the read of the colon in range; a longer key such as "idx" fails the
  // closing-quote test.
  if (size - pos_ < length + 3 || key[0] != '"' || key[length + 1] != '"' || !same_bytes(key + 1, name.data(), length)) {
    pos_ = start;
    return false;
  }
  pos_ += length + 2;
  if (input_[pos_] != ':') {  // most often the colon follows at once
    skip_whitespace();
    if (pos_ >= size || input_[pos_] != ':') {
      pos_ = start;
      return false;
    }
  }
  ++pos_;
  first_member_ = false;
  return true;
}

std::expected<void, Error> Reader::begin_array() {
  if (auto start = expect_value_start(); !start) return start;
  if (input_[pos_] != '[') return fail_at_next(Fault::ExpectedValue);
  ++pos_;
  first_member_ = true;
  return {};
}

// Returns true when an element is due, with the cursor at its start, and false once ']' is
// consumed. The first call needs no comma and later ones do; "[1,]" fails with TrailingComma,
// pointing past the ']'.
std::expected<bool, Error> Reader::next_element() {
  skip_whitespace();
  if (pos_ >= input_.size()) return fail(Fault::EofList);
  const char c = input_[pos_];
  if (c == ']') {
    ++pos_;
    first_member_ = false;
    return false;
  }
  if (first_member_) {
    first_member_ = false;
    return true;
  }
  if (c != ',') return fail_at_next(Fault::ExpectedCommaOrBracket);
  ++pos_;
  skip_whitespace();
  if (pos_ < input_.size() && input_[pos_] == ']') return fail_at_next(Fault::TrailingComma);
  return true;
}

// Closes a list whose expected elements have all been read. ']' ends it, a comma before ']' is a
// TrailingComma, and a comma before anything else means more elements follow, reported as
// TrailingCharacters.
std::expected<void, Error> Reader::end_array() {
  skip_whitespace();
  if (pos_ >= input_.size()) return fail(Fault::EofList);
  const char c = input_[pos_];
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c != ',') return fail_at_next(Fault::ExpectedCommaOrBracket);
  ++pos_;
  skip_whitespace();
  if (pos_ < input_.size() && input_[pos_] == ']') return fail_at_next(Fault::TrailingComma);
  return fail_at_next(Fault::TrailingCharacters);
}

// The view points into the input or, when the string has escapes, into scratch_.
std::expected<std::string_view, Error> Reader::read_string() {
  if (auto start = expect_value_start(); !start) return std::unexpected(std::move(start).error());
  if (input_[pos_] != '"') return fail_at_next(Fault::ExpectedValue);
  return scan_string(true);
}

// Index of the first byte at or after `pos` that ends plain string content (a quote, a
// backslash or a control character), or `size`; sets `non_ascii` when a byte of 0x80 or above
// was passed over.
std::size_t Reader::find_string_stop(std::size_t pos, bool& non_ascii) const {
  const auto* data = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t size = input_.size();
  while (pos + 16 <= size) {
    const unsigned stop_mask = string_stop_mask(data + pos);
    const unsigned high_mask = lanes::high_mask(data + pos);
    if (stop_mask != 0) {
      const unsigned first = static_cast<unsigned>(__builtin_ctz(stop_mask));
      // The bits below the stop are the lanes before it: a stop at lane 3 keeps 0b111 of the high
      // mask, so only high bytes passed over set non_ascii.
      if (high_mask & ((1u << first) - 1)) non_ascii = true;
      return pos + first;
    }
    if (high_mask != 0) non_ascii = true;
    pos += 16;
  }
  // Here fewer than sixteen bytes remain; they are checked against the same stop table.
  while (pos < size && !kStringStops[data[pos]]) {
    if (data[pos] >= 0x80) non_ascii = true;
    ++pos;
  }
  return pos;
}

// Expects the cursor on the opening quote and leaves it past the closing one. With decode false,
// only the form is checked: UTF-8 is not validated, escapes are neither decoded nor paired, and an
// empty view is returned. With decode true, the result is a view into the input when there is no
// escape, and into scratch_ otherwise.
std::expected<std::string_view, Error> Reader::scan_string(bool decode) {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  // Most strings are plain ASCII: sixteen bytes a step to the closing quote. Anything else
  // (an escape, a control character, a byte of 0x80 or above, the input's last bytes) is left
  // to the walk below, from the start.
  {
    const auto* data = reinterpret_cast<const unsigned char*>(input_.data());
    for (std::size_t pos = start; pos + 16 <= input_.size(); pos += 16) {
      const unsigned stop_mask = string_stop_mask(data + pos);
      const unsigned high_mask = lanes::high_mask(data + pos);
      if (stop_mask != 0) {
        const unsigned first = static_cast<unsigned>(__builtin_ctz(stop_mask));
        // A backslash, a control byte or a high byte before the quote needs the walk below; only a
        // local index has moved, so pos_ is still at start.
        if (data[pos + first] != '"' || (high_mask & ((1u << first) - 1)) != 0) break;
        pos_ = pos + first + 1;
        return decode ? input_.substr(start, pos + first - start) : std::string_view();
      }
      if (high_mask != 0) break;
    }
  }
  bool copied = false;
  std::size_t run_start = start;
  for (;;) {
    bool non_ascii = false;
    // non_ascii is reset for each run, so UTF-8 is checked only in runs that hold high bytes.
    pos_ = find_string_stop(pos_, non_ascii);
    if (pos_ >= input_.size()) return fail(Fault::EofString);
    const char c = input_[pos_];
    if (c == '"' || c == '\\') {
      if (decode) {
        const std::string_view run = input_.substr(run_start, pos_ - run_start);
        if (non_ascii) {
          const std::size_t valid = valid_utf8_prefix(run);
          if (valid != run.size()) {
            // The error's offset is one past the end of the run's accepted prefix.
            pos_ = run_start + valid + 1;
            return fail(Fault::InvalidUnicodeCodePoint);
          }
        }
        // Content is copied only from the first escape on. At the first backslash, scratch_ is
        // cleared and the run before it copied; each escape appends its decoded bytes, and each
        // later run follows. For the content a, backslash, n, b, "a" is copied at the backslash,
        // the escape adds a line feed and "b" is appended at the quote.
        if (copied || c == '\\') {
          if (!copied) scratch_.clear();
          copied = true;
          scratch_.append(run);
        }
      }
      if (c == '"') {
        ++pos_;
        if (!decode) return std::string_view();
        if (copied) return std::string_view(scratch_);
        // With no escape seen, the result is the input between the quotes, not copied.
        return input_.substr(start, pos_ - 1 - start);
      }
      if (auto escape = scan_escape(decode); !escape) return std::unexpected(std::move(escape).error());
      run_start = pos_;
      continue;
    }
    // A raw control character; the error points at it.
    ++pos_;
    return fail(Fault::ControlCharacter);
  }
}

// Reads four hex digits, the most significant first: "00e9" gives 0xE9. With fewer than four bytes
// left, the cursor moves to the end for EofString; a bad digit fails with the cursor just past it.
std::expected<std::uint32_t, Error> Reader::scan_hex4() {
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    return fail(Fault::EofString);
  }
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(input_[pos_]);
    ++pos_;
    if (digit < 0) return fail(Fault::InvalidEscape);
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Expects the cursor on the backslash and leaves it past the escape; the decoded bytes go to
// scratch_ only when decode is set.
std::expected<void, Error> Reader::scan_escape(bool decode) {
  ++pos_;  // the backslash
  if (pos_ >= input_.size()) return fail(Fault::EofString);
  const char c = input_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    // Any other letter is an InvalidEscape whose offset is just past it.
    default: return fail(Fault::InvalidEscape);
  }
  if (c != 'u') {
    if (decode) scratch_ += plain;
    return {};
  }
  auto unit = scan_hex4();
  if (!unit) return std::unexpected(std::move(unit).error());
  if (!decode) return {};
  std::uint32_t cp = *unit;
  // A trailing surrogate with no leading one before it is refused.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Fault::LoneLeadingSurrogate);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ >= input_.size()) return fail(Fault::EofString);
    if (input_[pos_] != '\\') {
      // The cursor moves past the unexpected byte, so the error points just after it.
      ++pos_;
      return fail(Fault::UnexpectedEndOfHexEscape);
    }
    ++pos_;
    if (pos_ >= input_.size()) return fail(Fault::EofString);
    if (input_[pos_] != 'u') {
      ++pos_;
      return fail(Fault::UnexpectedEndOfHexEscape);
    }
    ++pos_;
    auto low = scan_hex4();
    if (!low) return std::unexpected(std::move(low).error());
    if (*low < 0xDC00 || *low > 0xDFFF) return fail(Fault::LoneLeadingSurrogate);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return {};
}

// The first letter is skipped unchecked and the rest must match word byte for byte. Bytes after
// the word are not examined, so "truex" leaves the cursor on the x.
std::expected<void, Error> Reader::scan_literal(std::string_view word) {
  ++pos_;  // the first letter, already matched
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ >= input_.size()) return fail(Fault::EofValue);
    if (input_[pos_++] != word[i]) return fail(Fault::ExpectedIdent);
  }
  return {};
}

std::expected<bool, Error> Reader::read_bool() {
  if (auto start = expect_value_start(); !start) return std::unexpected(std::move(start).error());
  const bool value = input_[pos_] == 't';
  if (auto word = scan_literal(value ? "true" : "false"); !word) return std::unexpected(std::move(word).error());
  return value;
}

std::expected<void, Error> Reader::read_null() {
  if (auto start = expect_value_start(); !start) return start;
  return scan_literal("null");
}

// Checks the JSON number grammar and returns the text, with integer set when there is neither
// fraction nor exponent; nothing is converted or range-checked here. "-12.5e3" gives integer
// false, "42" gives true, and "01" fails pointing past the 1.
std::expected<Number, Error> Reader::read_number() {
  if (auto start = expect_value_start(); !start) return std::unexpected(std::move(start).error());
  const std::size_t start = pos_;
  const std::size_t size = input_.size();
  if (input_[pos_] == '-') ++pos_;
  if (pos_ >= size) return fail(Fault::InvalidNumber);
  if (input_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(input_[pos_])) return fail_at_next(Fault::InvalidNumber);
  } else if (is_digit(input_[pos_])) {
    while (pos_ < size && is_digit(input_[pos_])) ++pos_;
  } else {
    // Any other byte where digits should start, as in "-x" or "+1", fails with the offset past it.
    ++pos_;
    return fail(Fault::InvalidNumber);
  }
  bool integer = true;
  if (pos_ < size && input_[pos_] == '.') {
    ++pos_;
    integer = false;
    if (pos_ >= size) return fail(Fault::InvalidNumber);
    // A dot must be followed by a digit: "1." at the end fails at the end, and "1.e5" fails
    // pointing past the e.
    if (!is_digit(input_[pos_])) return fail_at_next(Fault::InvalidNumber);
    while (pos_ < size && is_digit(input_[pos_])) ++pos_;
  }
  if (pos_ < size && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    ++pos_;
    integer = false;
    if (pos_ < size && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return fail(Fault::InvalidNumber);
    if (!is_digit(input_[pos_])) return fail_at_next(Fault::InvalidNumber);
    while (pos_ < size && is_digit(input_[pos_])) ++pos_;
  }
  return Number{input_.substr(start, pos_ - start), integer};
}

// skip_value reaches this only for kinds other than array and object, so the default branch takes
// numbers; strings are checked here without decoding.
std::expected<void, Error> Reader::scan_scalar() {
  switch (input_[pos_]) {
    case '"': {
      auto s = scan_string(false);
      if (!s) return std::unexpected(std::move(s).error());
      return {};
    }
    case 't': return scan_literal("true");
    case 'f': return scan_literal("false");
    case 'n': return scan_literal("null");
    default: {
      auto n = read_number();
      if (!n) return std::unexpected(std::move(n).error());
      return {};
    }
  }
}

// Steps past one member of an open container whose closing byte is close. It returns false after
// consuming close and true after a comma with another member due; a comma before close is a
// TrailingComma.
std::expected<bool, Error> Reader::after_member(char close) {
  skip_whitespace();
  const bool list = close == ']';
  if (pos_ >= input_.size()) return fail(list ? Fault::EofList : Fault::EofObject);
  const char c = input_[pos_];
  if (c == close) {
    ++pos_;
    return false;
  }
  if (c != ',') return fail_at_next(list ? Fault::ExpectedCommaOrBracket : Fault::ExpectedCommaOrBrace);
  ++pos_;
  skip_whitespace();
  if (pos_ < input_.size() && input_[pos_] == close) return fail_at_next(Fault::TrailingComma);
  return true;
}

// Skips one whole value without building it or decoding strings; skip_stack_ holds the closing
// byte of each open container, so depth costs no recursion. For {"a":[1,2]}: '}' is pushed and the
// key read, '[' pushes ']', 1 and 2 are consumed around a comma, then after_member meets ']' and
// '}' and pops each, and the empty stack ends the call.
std::expected<void, Error> Reader::skip_value() {
  // skip_stack_ is a member reused across calls, so each call starts it empty.
  skip_stack_.clear();
  for (;;) {
    // A value is due here.
    auto kind = peek_kind();
    if (!kind) return std::unexpected(std::move(kind).error());
    bool value_done = true;
    // An empty container is consumed whole; a non-empty one is pushed, and its first member comes
    // next.
    if (*kind == Kind::Array) {
      ++pos_;
      skip_whitespace();
      if (pos_ >= input_.size()) return fail(Fault::EofList);
      if (input_[pos_] == ']') {
        ++pos_;
      } else {
        skip_stack_.push_back(']');
        value_done = false;
      }
    } else if (*kind == Kind::Object) {
      ++pos_;
      skip_whitespace();
      if (pos_ >= input_.size()) return fail(Fault::EofObject);
      if (input_[pos_] == '}') {
        ++pos_;
      } else {
        skip_stack_.push_back('}');
        value_done = false;
      }
    } else if (auto scalar = scan_scalar(); !scalar) {
      return scalar;
    }
    // Inside an object, a key and ":" come before each value.
    bool need_key = !value_done && skip_stack_.back() == '}';
    // A finished value is followed by a comma or a close. Closes pop containers until a comma
    // shows another member is due; an empty stack means the outer value is done.
    while (value_done) {
      if (skip_stack_.empty()) return {};
      auto more = after_member(skip_stack_.back());
      if (!more) return std::unexpected(std::move(more).error());
      if (*more) {
        need_key = skip_stack_.back() == '}';
        break;
      }
      skip_stack_.pop_back();
    }
    if (need_key) {
      skip_whitespace();
      if (pos_ >= input_.size()) return fail(Fault::EofObject);
      if (input_[pos_] != '"') return fail_at_next(Fault::KeyMustBeString);
      // Keys are scanned without decoding, as their text is not needed.
      if (auto key = scan_string(false); !key) return std::unexpected(std::move(key).error());
      skip_whitespace();
      if (pos_ >= input_.size()) return fail(Fault::EofObject);
      if (input_[pos_] != ':') return fail_at_next(Fault::ExpectedColon);
      ++pos_;
    }
  }
}

// Describes the next value in words, such as integer `42` or string "a", and consumes it. For
// arrays and objects, only the opening bracket is consumed, so the cursor is left inside. Integers
// are not range-checked; a float that overflows a double is NumberOutOfRange.
std::expected<std::string, Error> Reader::describe_value() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  switch (*kind) {
    case Kind::Null: {
      if (auto n = read_null(); !n) return std::unexpected(std::move(n).error());
      return std::string("null");
    }
    case Kind::Boolean: {
      auto b = read_bool();
      if (!b) return std::unexpected(std::move(b).error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case Kind::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(std::move(n).error());
      if (n->integer) return "integer `" + std::string(n->text) + "`";
      if (!float_in_range(n->text)) return fail(Fault::NumberOutOfRange);
      return "floating point `" + std::string(n->text) + "`";
    }
    case Kind::String: {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s).error());
      return "string " + debug_quoted(*s);
    }
    case Kind::Array:
      ++pos_;
      return std::string("sequence");
    case Kind::Object:
      ++pos_;
      return std::string("map");
  }
  // Reached only for a Kind outside the cases above.
  return std::string("value");
}

// After the top-level value only whitespace may remain; the first other byte is
// TrailingCharacters, pointing past it.
std::expected<void, Error> Reader::finish() {
  skip_whitespace();
  if (pos_ < input_.size()) return fail_at_next(Fault::TrailingCharacters);
  return {};
}

}  // namespace brask_contracts::json
