#include "brask_contracts/json/writer.hpp"


#include <charconv>
#include <cstdint>
#include <cstring>

#include "json_string_stops.hpp"

namespace brask_contracts::json {
namespace {

// Index of the first byte of `text` that needs escaping, or its size; sixteen bytes a step.
std::size_t first_to_escape(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    if (const unsigned mask = string_stop_mask(data + i); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  while (i < text.size() && !kStringStops[data[i]]) ++i;
  return i;
}

// One load and one store of N bytes (the compiler's own, on any processor).
template <std::size_t N>
[[gnu::always_inline]] inline void copy_block(char* to, const char* from) {
  char block[N];
  std::memcpy(block, from, N);
  std::memcpy(to, block, N);
}

// Copies `text` to `at` and returns its end. The texts written are mostly short (keys,
// identifiers, times, indentation): up to 64 bytes are copied in a few overlapping blocks,
// without a call or a string instruction.
[[gnu::always_inline]] inline char* put(char* at, std::string_view text) {
  const char* from = text.data();
  const std::size_t n = text.size();
  if (n >= 16) {
    if (n > 64) {
      std::memcpy(at, from, n);
    } else {
      if (n > 32) {
        copy_block<16>(at + 16, from + 16);
        copy_block<16>(at + n - 32, from + n - 32);
      }
      copy_block<16>(at, from);
      copy_block<16>(at + n - 16, from + n - 16);
    }
  } else if (n >= 8) {
    copy_block<8>(at, from);
    copy_block<8>(at + n - 8, from + n - 8);
  } else if (n >= 4) {
    copy_block<4>(at, from);
    copy_block<4>(at + n - 4, from + n - 4);
  } else if (n > 0) {
    at[0] = from[0];
    at[n / 2] = from[n / 2];
    at[n - 1] = from[n - 1];
  }
  return at + n;
}

// Appends at most `most` bytes, made in place by `fill(at)`, which returns their end.
template <class Fill>
void append_made(std::string& out, std::size_t most, Fill fill) {
  const std::size_t at = out.size();
  // The length is returned as computed here: libstdc++ 12 may pass a larger size when the
  // string grows.
  out.resize_and_overwrite(at + most, [&](char* p, std::size_t) { return static_cast<std::size_t>(fill(p + at) - p); });
}

// A comma, a line end and the indentation of the depths most documents reach. A separator is
// copied whole, kSeparatorRoom bytes, and its end placed after the part wanted.
constexpr std::string_view kSeparators =
    ",\n                                                                ";
constexpr std::size_t kSeparatorRoom = 64;
static_assert(kSeparators.size() >= kSeparatorRoom + 1);

char* put_separator(char* at, bool comma, std::size_t indent) {
  const char* from = kSeparators.data() + (comma ? 0 : 1);
  for (std::size_t i = 0; i < kSeparatorRoom; i += 16) copy_block<16>(at + i, from + i);
  return at + indent + (comma ? 2 : 1);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t first = first_to_escape(text);
  if (first == text.size()) {
    append_made(out, text.size() + 2, [&](char* at) {
      *at++ = '"';
      at = put(at, text);
      *at++ = '"';
      return at;
    });
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kStringStops[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// What comes before a value (a comma, a line end and the indentation, as they are due), then
// at most `most` bytes made by `fill`, all in one append.
template <class Fill>
void Writer::value_made(std::size_t most, Fill fill) {
  bool separator = false;
  bool comma = false;
  if (after_key_) {
    after_key_ = false;
  } else if (!has_members_.empty()) {
    comma = has_members_.back() != 0;
    has_members_.back() = 1;
    separator = true;
  }
  const std::size_t indent = 2 * has_members_.size();
  if (separator && (style_ == Style::Compact || indent + 2 > kSeparatorRoom)) {
    separate(comma);
    separator = false;
  }
  append_made(out_, most + (separator ? kSeparatorRoom : 0), [&](char* at) {
    if (separator) at = put_separator(at, comma, indent);
    return fill(at);
  });
}

void Writer::before_value() {
  value_made(0, [](char* at) { return at; });
}

// A separator not copied whole: compact, or deeper than the copied indentation reaches.
void Writer::separate(bool comma) {
  if (comma) out_ += ',';
  if (style_ == Style::Compact) return;
  out_ += '\n';
  out_.append(2 * has_members_.size(), ' ');
}

void Writer::plain_key(std::string_view name) {
  using namespace std::string_view_literals;
  const std::string_view after = style_ == Style::Compact ? "\":"sv : "\": "sv;
  value_made(name.size() + 4, [&](char* at) {
    *at++ = '"';
    return put(put(at, name), after);
  });
  after_key_ = true;
}

void Writer::plain_string(std::string_view text) {
  value_made(text.size() + 2, [&](char* at) {
    *at++ = '"';
    at = put(at, text);
    *at++ = '"';
    return at;
  });
}

void Writer::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
}

void Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += style_ == Style::Compact ? ":" : ": ";
  after_key_ = true;
}

void Writer::boolean(bool value) {
  const std::string_view text = value ? "true" : "false";
  value_made(text.size(), [&](char* at) { return put(at, text); });
}

void Writer::null() {
  value_made(4, [](char* at) { return put(at, "null"); });
}

void Writer::open(char bracket) {
  value_made(1, [&](char* at) {
    *at = bracket;
    return at + 1;
  });
  has_members_.push_back(0);
}

void Writer::close(char bracket) {
  const bool had_members = has_members_.back() != 0;
  has_members_.pop_back();
  if (had_members && style_ == Style::Indented) {
    const std::size_t indent = 2 * has_members_.size();
    if (indent + 2 <= kSeparatorRoom) {
      append_made(out_, kSeparatorRoom + 1, [&](char* at) {
        at = put_separator(at, false, indent);
        *at = bracket;
        return at + 1;
      });
      return;
    }
    separate(false);
  }
  out_ += bracket;
}

void Writer::integer(std::int64_t value) {
  value_made(20, [&](char* at) { return std::to_chars(at, at + 20, value).ptr; });
}

void Writer::unsigned_integer(std::uint64_t value) {
  value_made(20, [&](char* at) { return std::to_chars(at, at + 20, value).ptr; });
}

void Writer::number(double value) {
  value_made(32, [&](char* at) { return std::to_chars(at, at + 32, value).ptr; });
}

}  // namespace brask_contracts::json
